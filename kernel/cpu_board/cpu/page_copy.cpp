// Clearing and copying whole pages. Each line of the destination is claimed in the cache before it
// is written, so that its old contents are never read from memory.

#include "cache_lines.h"
#include "cpu_board/cache.h"
#include "instruction.h"
#include "lib/compiler.h"

#include <algorithm>
#include <optional>

void (*clear_page)(address_t page);
void (*copy_page)(address_t destination, address_t source);

namespace {

using enum cache_erratum;

// The routines work in pieces of the smallest line.
constexpr size_t PIECE = 16;
constexpr size_t SMALLEST_ROUND = 64;

// `sd $0, Offset(base)`, spelt out because the assembler would make two word stores of it.
template <size_t Offset>
[[gnu::always_inline]] inline void store_double_zero(address_t base)
{
    constexpr unsigned base_register = 4;
    constexpr u32 word = static_cast<u32>(opcode::sd) << 26 | base_register << 21 | Offset;
    register address_t pinned_base asm("$4") = base;
    asm volatile(".word %0" : : "i"(word), "r"(pinned_base) : "memory");
}

template <cache_op Create, size_t LineSize, cache_erratum Erratum = none>
struct page_routines {
    static constexpr size_t round = std::max(LineSize, SMALLEST_ROUND);

    // Calls `fill(start of the round, offset)` for every piece of the page.
    template <typename Fill>
    [[gnu::always_inline]] static void fill_page(address_t page, Fill fill)
    {
        std::optional<interrupt_guard> masked;
        if constexpr (Erratum == drain_before_use) {
            masked.emplace();
            drain_write_buffer();
        }

#pragma nounroll
        for (address_t at = page, end = page + PAGE_SIZE; at != end; at += round)
            unrolled<round / PIECE, PIECE>([&](auto offset) {
                if constexpr (offset % LineSize == 0) {
                    if constexpr (Erratum == pause_before_create)
                        asm volatile("nop\n nop\n nop\n nop");
                    cache_line<Create, offset>(at);
                }
                fill(at, offset);
            });
    }

    [[gnu::flatten]] static void clear(address_t page)
    {
        fill_page(page, [](address_t at, auto offset) {
            store_double_zero<offset>(at);
            store_double_zero<offset + sizeof(u64)>(at);
        });
    }

    [[gnu::flatten]] static void copy(address_t destination, address_t source)
    {
        address_t distance = source - destination;
        fill_page(destination, [=](address_t at, auto offset) {
            __builtin_memcpy(pointer_to<u32>(at + offset), pointer_to<u32>(at + distance + offset),
                             PIECE);
        });
    }

    static void install()
    {
        clear_page = clear;
        copy_page = copy;
    }
};

} // namespace

BOOT_CODE void install_page_routines(cache_erratum erratum)
{
    using enum cache_op;
    if (scache.line_size == 16)
        page_routines<create_dirty_sd, 16>::install();
    else if (scache.line_size == 32)
        page_routines<create_dirty_sd, 32>::install();
    else if (scache.line_size == 64)
        page_routines<create_dirty_sd, 64>::install();
    else if (scache.line_size == 128)
        page_routines<create_dirty_sd, 128>::install();
    else if (dcache.line_size == 16)
        page_routines<create_dirty_d, 16>::install();
    else if (erratum == pause_before_create)
        page_routines<create_dirty_d, 32, pause_before_create>::install();
    else if (erratum == drain_before_use)
        page_routines<create_dirty_d, 32, drain_before_use>::install();
    else
        page_routines<create_dirty_d, 32>::install();
}
