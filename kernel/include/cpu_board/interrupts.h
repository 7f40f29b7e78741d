// Masking interrupts: the kernel's only lock against interrupt handlers.
#pragma once

#include "lib/types.h"

// Bits of the processor's Status register.
namespace status_bit {
constexpr u32 interrupts_on = 1U << 0;
constexpr u32 exception_level = 1U << 1;
constexpr u32 error_level = 1U << 2;
constexpr u32 mode = 3U << 3;
constexpr u32 user_mode = 1U << 4;
constexpr u32 interrupt_mask = 0xffU << 8;
constexpr u32 coprocessor0 = 1U << 28; // set exactly while the kernel runs
constexpr u32 coprocessor1 = 1U << 29;
} // namespace status_bit

inline u32 read_status()
{
    u32 value;
    asm volatile("mfc0 %0, $12" : "=r"(value));
    return value;
}

// Takes hold only two instructions later.
inline void write_status(u32 value)
{
    asm volatile("mtc0 %0, $12" : : "r"(value) : "memory");
}

// Returns the Status register as it was.
inline u32 mask_interrupts()
{
    u32 status = read_status();
    asm volatile("mtc0 %0, $12\n nop\n nop"
                 :
                 : "r"(status & ~status_bit::interrupts_on)
                 : "memory");
    return status;
}

inline void enable_interrupts()
{
    write_status(read_status() | status_bit::interrupts_on);
}

// Masks interrupts for a scope. Only the enable bit is put back, so a change to the interrupt mask
// survives. `schedule` enables interrupts, also under a guard.
class [[nodiscard]] interrupt_guard : pinned {
public:
    interrupt_guard() : enabled_(mask_interrupts() & status_bit::interrupts_on) {}
    ~interrupt_guard() { write_status((read_status() & ~status_bit::interrupts_on) | enabled_); }

private:
    u32 enabled_;
};

// The same at half the cost, for a scope that neither sleeps nor changes the Status register.
class [[nodiscard]] brief_interrupt_guard : pinned {
public:
    ~brief_interrupt_guard() { write_status(saved_); }

private:
    u32 saved_ = mask_interrupts();
};
