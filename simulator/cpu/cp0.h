// The system coprocessor's registers, the exception codes and the address map.
#pragma once

#include "support/types.h"

namespace sim {

// clang-format off
namespace cp0 {
enum : unsigned {
    index = 0, random, entry_lo0, entry_lo1, context, page_mask, wired,
    bad_address = 8, count, entry_hi, compare, status, cause, epc, prid, config,
    tag_lo = 28, tag_hi, error_epc,
};
}

enum class ExceptionCode : u8 {
    interrupt, tlb_modified, tlb_load, tlb_store, address_load, address_store, bus_fetch, bus_data,
    syscall, breakpoint, reserved_instruction, coprocessor_unusable, overflow, trap,
    floating_point = 15,
    last = 31,
};
// clang-format on

// Status and Cause keep the eight interrupt inputs in the same place.
constexpr unsigned interrupt_shift = 8;
constexpr u32 interrupt_bits = 0xff << interrupt_shift;

namespace status {
constexpr u32 interrupt_enable = 0x01;
constexpr u32 exception_level = 0x02;
constexpr u32 error_level = 0x04;
constexpr u32 mode = 0x18;
constexpr u32 user_mode = 0x10;
constexpr u32 cp0_usable = 0x10000000;
constexpr u32 cp1_usable = 0x20000000;
} // namespace status

namespace cause {
constexpr unsigned code_shift = 2;
constexpr u32 software_interrupts = 0x300;
constexpr unsigned coprocessor_shift = 28;
constexpr u32 delay_slot = 0x80000000;
} // namespace cause

namespace segment {
constexpr u32 cached = 0x80000000;
constexpr u32 uncached = 0xa0000000;
constexpr u32 mapped = 0xc0000000;
constexpr u32 offset = 0x1fffffff;

constexpr bool is_unmapped(u32 address)
{
    return address >= cached && address < mapped;
}
} // namespace segment

constexpr u32 refill_vector = 0x80000000;
constexpr u32 general_vector = 0x80000180;
constexpr u32 reset_vector = 0xbfc00000;

// The cache attribute, in Config for the cached segment and in EntryLo for a page.
constexpr u32 cache_attribute_bits = 7;
constexpr u32 uncached_attribute = 2;

} // namespace sim
