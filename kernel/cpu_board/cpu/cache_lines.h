// The `cache` instruction, on one line and on many.
//
// A hit operation takes a mapped address and acts if that is cached. An index operation acts on
// whichever line the address selects, so it can go through the unmapped segment.
#pragma once

#include "cpu_board/page.h"
#include "processor.h"

#include <utility>

struct cache_geometry {
    size_t size = 0; // 0 for a cache that is absent
    size_t line_size = 0;
};

extern cache_geometry icache, dcache, scache;

template <cache_op Op, size_t Offset = 0>
[[gnu::always_inline]] inline void cache_line(address_t address)
{
    asm volatile(MIPS3("cache %0, %1(%2)") : : "i"(Op), "i"(Offset), "r"(address) : "memory");
}

// Runs `step(offset)` for offsets 0, Size, 2 * Size..., each known at compile time.
template <size_t Count, size_t Size, typename Step>
[[gnu::always_inline]] inline void unrolled(Step step)
{
    [&]<size_t... Index> [[gnu::always_inline]] (std::index_sequence<Index...>) {
        (step(std::integral_constant<size_t, Index * Size>{}), ...);
    }(std::make_index_sequence<Count>{});
}

template <cache_op Op, size_t LineSize>
void cache_rounds(address_t start, size_t size)
{
    constexpr size_t lines_per_round = 32;
    for (address_t end = start + size; start != end; start += lines_per_round * LineSize)
        unrolled<lines_per_round, LineSize>([=](auto offset) { cache_line<Op, offset>(start); });
}

// `size` is that of a page or of a whole cache.
template <cache_op Op>
void cache_lines(const cache_geometry& cache, address_t start, size_t size)
{
    constexpr bool secondary = Op == cache_op::index_flush_sd || Op == cache_op::hit_flush_sd;
    if (cache.line_size == 16)
        cache_rounds<Op, 16>(start, size);
    else if (!secondary || cache.line_size == 32)
        cache_rounds<Op, 32>(start, size);
    else if (cache.line_size == 64)
        cache_rounds<Op, 64>(start, size);
    else
        cache_rounds<Op, 128>(start, size);
}

// Errata of the R4600, told apart by its major revision.
enum class cache_erratum { none, pause_before_create, drain_before_use };

// Waits for buffered writes, with a read that no cache can answer.
inline void drain_write_buffer()
{
    static_cast<void>(*pointer_to<volatile u32>(UNCACHED_BASE));
}

// Choose the routines for the geometry that has been found.
void install_flush_routines(bool two_way, cache_erratum erratum);
void install_page_routines(cache_erratum erratum);
