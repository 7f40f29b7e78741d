// Coprocessor 0, and what start-up found out about the processor.
#pragma once

#include "cpu_board/entry_frame.h"
#include "cpu_board/machine.h"

// Status has its own accessors, in "cpu_board/interrupts.h".
enum class cp0 : unsigned {
    index = 0,
    entry_lo0 = 2,
    entry_lo1 = 3,
    page_mask = 5,
    wired = 6,
    entry_hi = 10,
    cause = 13,
    processor_id = 15,
    config = 16,
    frame_mask = 21,
    tag_lo = 28,
    tag_hi = 29,
    error_epc = 30,
};

template <cp0 Register>
u32 read_cp0()
{
    u32 value;
    asm volatile("mfc0 %0, $%1" : "=r"(value) : "i"(Register));
    return value;
}

template <cp0 Register>
void write_cp0(u32 value)
{
    asm volatile("mtc0 %z0, $%1" : : "rJ"(value), "i"(Register) : "memory");
}

// Coprocessor 0 is not interlocked. This goes between a write and whatever depends on it.
inline void cp0_hazard()
{
    asm volatile("nop\n nop" ::: "memory");
}

// Inline assembly for an instruction that the compiler's instruction set lacks.
#define MIPS3(instruction) ".set push\n.set mips3\n" instruction "\n.set pop\n"

namespace cause_bit {
constexpr u32 code = 0x1fU << 2;
constexpr u32 separate_interrupt_vector = 1U << 23;
constexpr unsigned coprocessor_shift = 28;
constexpr u32 coprocessor = 3U << coprocessor_shift;
constexpr u32 in_delay_slot = 1U << 31;
} // namespace cause_bit

namespace exception_code {
enum : unsigned {
    interrupt = 0,
    tlb_modified,
    tlb_load,
    tlb_store,
    load_address_error,
    store_address_error,
    fetch_bus_error,
    data_bus_error,
    system_call,
    breakpoint,
    reserved_instruction,
    coprocessor_unusable,
    overflow,
    trap,
    instruction_coherency,
    floating_point,
    watch = 23,
    data_coherency = 31,
    count
};
} // namespace exception_code

// Operations of the `cache` instruction, on the instruction, data or secondary cache. To flush is
// to write back and invalidate.
enum class cache_op : unsigned {
    index_invalidate_i = 0x00,
    index_flush_d = 0x01,
    index_flush_sd = 0x03,
    index_load_tag_sd = 0x07,
    index_store_tag_i = 0x08,
    index_store_tag_d = 0x09,
    index_store_tag_sd = 0x0b,
    create_dirty_d = 0x0d,
    create_dirty_sd = 0x0f,
    hit_invalidate_i = 0x10,
    hit_flush_d = 0x15,
    hit_flush_sd = 0x17,
    hit_write_back_d = 0x19,
};

// Coprocessors 1 to 3.
constexpr u32 OPTIONAL_COPROCESSORS = 7U << 29;

template <typename... Types>
bool cpu_is(Types... types)
{
    return ((mips_cputype == types) || ...);
}

const char* cpu_name();

extern bool has_watchpoint;
extern bool has_extra_int_vector;
extern bool has_vce_handlers;

// Every processor of the family but the VR41xx has an FP unit.
inline bool has_fpu()
{
    return !cpu_is(cpu_type::vr41xx);
}

// Processors with a secondary cache that notices aliases.
inline bool detects_cache_aliases()
{
    using enum cpu_type;
    return cpu_is(r4000sc, r4000mc, r4400sc, r4400mc);
}

extern "C" {
extern u32 vced_count, vcei_count;
extern address_t kernel_stack_top; // of the current task
}
extern u32 unaligned_access_count;

// A handler is entered with nothing saved.
void install_exception_handler(unsigned code, void (*handler)());

constexpr unsigned TLB_ENTRIES = 32;

void cache_setup();
void tlb_setup();
