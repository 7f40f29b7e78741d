// Writing the caches back and emptying them. A secondary cache holds a copy of every primary line,
// and flushing one of its lines flushes those too.

#include "cache_lines.h"
#include "core/printk.h"
#include "core/task.h"
#include "cpu_board/cache.h"
#include "lib/compiler.h"
#include "memory/address_space.h"

// Empties the caches for address spaces, single pages, DMA buffers and trampolines. Callers go
// through these pointers, which are null until install_flush_routines() picks a set by whether
// there is a secondary cache. The templates settle that choice at compile time. Hit operations
// serve addresses that can be translated now; index operations through KERNEL_BASE serve the rest,
// and a whole flush is the fallback where neither is worked out page by page.
void (*flush_cache_all)();
void (*flush_cache_mm)(mm_struct& mm);
void (*flush_cache_range)(mm_struct& mm, address_t start, address_t end);
void (*flush_cache_page)(const vm_area_struct& area, address_t address);
void (*flush_page_to_ram)(address_t page);
void (*flush_cache_trampoline)(address_t address);
void (*dma_cache_inv)(address_t start, size_t size);
void (*dma_cache_wback_inv)(address_t start, size_t size);
void (*dma_cache_wback)(address_t start, size_t size);

namespace {

using enum cache_op;

// The outermost data cache, and the operation that flushes an address out of it.
struct primary_only {
    static constexpr bool secondary = false;
    static constexpr cache_op hit_flush = hit_flush_d;
    static constexpr const cache_geometry& outer = dcache;
};

struct with_secondary {
    static constexpr bool secondary = true;
    static constexpr cache_op hit_flush = hit_flush_sd;
    static constexpr const cache_geometry& outer = scache;
};

page_entry entry_of(const mm_struct& mm, address_t address)
{
    return mm.page_dir->slot_for(address).entry_for(address);
}

// An index operation ignores what the line holds, so walking `size` bytes from KERNEL_BASE visits
// each line of a cache whatever address it was filled from.
template <typename Caches>
void flush_all()
{
    interrupt_guard masked;
    cache_lines<index_flush_d>(dcache, KERNEL_BASE, dcache.size);
    cache_lines<index_invalidate_i>(icache, KERNEL_BASE, icache.size);
    if constexpr (Caches::secondary)
        cache_lines<index_flush_sd>(scache, KERNEL_BASE, scache.size);
}

// A space without a context has never run, and has nothing in the caches.
void flush_space(mm_struct& mm)
{
    if (mm.context)
        flush_cache_all();
}

template <typename Caches>
void flush_range(mm_struct& mm, address_t start, address_t end)
{
    // Hit operations translate through the TLB, which serves the current space only. Another
    // space, or a machine without a secondary cache, has everything flushed instead.
    if (!Caches::secondary || &mm != current->mm)
        return flush_space(mm);

    interrupt_guard masked;
    // `start` is rounded down and `end` is exclusive: with 4 KB pages, 0x1f00 to 0x2001 visits
    // 0x1000 and 0x2000. Pages without a valid entry are passed over, since a hit operation on
    // them would fault.
    for (address_t page = page_align_down(start); page < end; page += PAGE_SIZE)
        if (entry_of(mm, page).valid())
            cache_lines<hit_flush_sd>(scache, page, PAGE_SIZE);
}

// Acts on every line of one cache in which a page at `address` could lie.
template <cache_op Op, bool TwoWay>
void flush_colour(const cache_geometry& cache, address_t address)
{
    // The cache size must be a power of two, for the mask and for the XOR that selects the other
    // way. In a 16 KB cache, 0x00403000 gives offset 0x3000, and the second way is reached at
    // 0x1000.
    address_t alias = KERNEL_BASE + (address & (cache.size - 1));
    cache_lines<Op>(cache, alias, PAGE_SIZE);
    if constexpr (TwoWay)
        cache_lines<Op>(cache, alias ^ cache.size / 2, PAGE_SIZE);
}

template <typename Caches, bool TwoWay>
void flush_user_page(const vm_area_struct& area, address_t address)
{
    if (!area.mm->context)
        return;

    // Masked before the entry is read, so that no interrupt changes it between the tests and the
    // flush.
    interrupt_guard masked;
    address_t page = page_align_down(address);
    page_entry entry = entry_of(*area.mm, page);
    if (!entry.present())
        return;

    // A page that was made old cannot be reached through the TLB, but its lines are still there.
    if (area.mm == current->mm && entry.valid()) {
        cache_lines<Caches::hit_flush>(Caches::outer, page, PAGE_SIZE);
        // A secondary flush has already taken the instruction lines with it. Without one they are
        // dropped here, after the data is written back, so that the next fetch finds the new code.
        if (!Caches::secondary && area.has(AREA_EXEC))
            cache_lines<hit_invalidate_i>(icache, page, PAGE_SIZE);
        return;
    }

    flush_colour<index_flush_d, TwoWay>(dcache, page);
    if (area.has(AREA_EXEC))
        flush_colour<index_invalidate_i, TwoWay>(icache, page);
    // The primary caches are indexed by virtual address and the secondary by physical address,
    // hence entry.page() here and `page` above.
    if constexpr (Caches::secondary)
        flush_colour<index_flush_sd, false>(scache, entry.page());
}

template <typename Caches>
void flush_kernel_page(address_t page)
{
    // User addresses and the uncached segment are left out; the cached kernel segment and
    // everything from VMALLOC_START up go on.
    if (page < KERNEL_BASE || (page >= UNCACHED_BASE && page < VMALLOC_START))
        return;

    interrupt_guard masked;
    cache_lines<Caches::hit_flush>(Caches::outer, page_align_down(page), PAGE_SIZE);
}

template <typename Caches>
void flush_for_dma(address_t start, size_t size)
{
    // A range this long has at least as many lines as the cache, so flushing it line by line would
    // save nothing.
    if (size >= Caches::outer.size)
        return flush_cache_all();

    interrupt_guard masked;
    drain_write_buffer();
    size_t line_size = Caches::outer.line_size;
    // Lines that the range only partly covers are flushed whole: with 32-byte lines, 0x20 bytes at
    // 0x80001010 take the lines at 0x80001000 and 0x80001020. Flushing writes back first, so
    // neighbouring data in them survives, which is why dma_cache_inv can share this routine.
    for (address_t line = align_down(start, line_size); line < start + size; line += line_size)
        cache_line<Caches::hit_flush>(line);
}

// Passes over a line whose page has gone away; the fetch will fault as well.
template <cache_op Op>
void user_cache_line(address_t address)
{
    // The table entry sends a fault at label 1 to label 2, just past the instruction. The `?` flag
    // puts the entry in the section group of the function, so that a template instance and its
    // entry are kept or discarded together.
    asm volatile(MIPS3("1: cache %0, 0(%1)") "2:\n"
                                             ".pushsection __ex_table,\"a?\",@progbits\n"
                                             ".word 1b, 2b\n.popsection"
                 :
                 : "i"(Op), "r"(address)
                 : "memory");
}

// Two lines of each cache are treated, as code that starts late in one line runs on into the next.
// Data must be written back before the instruction lines go, or a fetch could bring in the old
// contents.
void flush_trampoline(address_t address)
{
    user_cache_line<hit_write_back_d>(address);
    user_cache_line<hit_write_back_d>(address + dcache.line_size);
    user_cache_line<hit_invalidate_i>(address);
    user_cache_line<hit_invalidate_i>(address + icache.line_size);
}

void drain_and_flush_trampoline(address_t address)
{
    // Keeps a handler's stores from filling the buffer again between the drain and the cache
    // operations.
    interrupt_guard masked;
    drain_write_buffer();
    flush_trampoline(address);
}

template <typename Caches>
[[gnu::always_inline]] inline void install(bool two_way)
{
    flush_cache_all = flush_all<Caches>;
    flush_cache_range = flush_range<Caches>;
    flush_cache_page = two_way ? flush_user_page<Caches, true> : flush_user_page<Caches, false>;
    flush_page_to_ram = flush_kernel_page<Caches>;
    dma_cache_inv = dma_cache_wback_inv = flush_for_dma<Caches>;
}

} // namespace

BOOT_CODE void install_flush_routines(bool two_way, cache_erratum erratum)
{
    // Reads the global scache, so the caches must have been measured by now.
    if (scache.size)
        install<with_secondary>(two_way);
    else
        install<primary_only>(two_way);

    flush_cache_mm = flush_space;
    flush_cache_trampoline =
        erratum == cache_erratum::drain_before_use ? drain_and_flush_trampoline : flush_trampoline;
    // Writing back without invalidating has no routine, so a call stops with a message instead of
    // jumping through null.
    dma_cache_wback = [](address_t, size_t) {
        panic("r4k_dma_cache called - should not happen.\n");
    };
}
