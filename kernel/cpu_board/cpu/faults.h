// What the handlers of exceptions share.
#pragma once

#include "cpu_board/page.h"
#include "cpu_board/traps.h"
#include "cpu_board/user_access.h"
#include "instruction.h"
#include "processor.h"

#include <optional>

// When the instruction is in a delay slot, `epc` is that of the branch.
inline address_t faulting_address(const entry_frame& frame)
{
    return frame.epc + (frame.cause & cause_bit::in_delay_slot ? sizeof(instruction) : 0);
}

// Reads an instruction of the interrupted code, if that code could.
std::optional<instruction> fetch_instruction(const entry_frame& frame, address_t address);

// Moves `epc` to where execution goes after the faulting instruction. Returns 0, or -EFAULT once it
// has sent a signal.
int delay_slot_epc(entry_frame& frame);

// Any program can raise the FP instructions' own lines, so they come at most ten to a window of
// five seconds. Tells whether one may be printed now.
bool fp_line_allowed();

// Makes the kernel go on at `fixup`, after its access to `address` has failed.
inline void resume_at_fixup(entry_frame& frame, address_t fixup, address_t address)
{
    current->thread.user_fault_address = address;
    frame.epc = fixup;
}

// The kernel takes no signals and would repeat the instruction for ever, so a trap of its own is
// fatal. Returns for a frame from user mode.
void die_if_kernel(const char* what, const entry_frame& frame);

// Makes a byte of the current space writable without a further fault, until the caller next sleeps.
[[nodiscard]] bool fault_in_for_writing(address_t address);

// Single accesses to a range that has passed the address test. Each tells whether it succeeded.
template <typename Word>
[[gnu::always_inline]] inline bool try_load(Word& value, address_t address)
{
    static_assert(sizeof value == sizeof(u32));
    asm volatile goto(RECOVERABLE("lw %0, %1")
                      : "=r"(value)
                      : "m"(*pointer_to<u32>(address))
                      :
                      : fault);
    return true;
fault:
    return false;
}

[[gnu::always_inline]] inline bool try_store(u32 value, address_t address)
{
    asm goto(RECOVERABLE("sw %z0, %1")
             :
             : "rJ"(value), "m"(*pointer_to<u32>(address))
             : "memory"
             : fault);
    return true;
fault:
    return false;
}
