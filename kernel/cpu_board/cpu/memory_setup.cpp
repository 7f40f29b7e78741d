// Handing RAM to the page allocator, and counting what has become of it.

#include "abi/system.h"
#include "core/printk.h"
#include "cpu_board/cache.h"
#include "cpu_board/memory_report.h"
#include "cpu_board/page_table.h"
#include "lib/compiler.h"
#include "memory/page_alloc.h"
#include "memory/swap.h"
#include "network/setup.h"
#include "processor.h"
#include "vfs/buffer.h"

#include <span>

// Turns the RAM above the kernel into allocatable pages at boot, gives back the boot-only part of
// the kernel later, and reports on memory use. memory_init_finish sets the bounds that the rest
// relies on: max_mapnr limits every walk over mem_map, so it must be set before count_pages runs.
// Pages go to the allocator by losing PAGE_RESERVED, and the census leaves out those that still
// have it. Both reports take a new census on each call.
extern "C" char __boot_start[], __boot_end[];

size_t max_mapnr;
address_t high_memory;
size_t total_ram_pages;
address_t zero_page_base;
address_t zero_page_mask;

namespace {

constexpr address_t DMA_END = KERNEL_BASE + 16 * MB;
constexpr unsigned KB_PER_PAGE = PAGE_SIZE / KB;

// Hands over every page that begins below the end, so a partly covered last page would go whole.
// The start must be page aligned.
void release_reserved_pages(address_t start, address_t end)
{
    for (address_t address = start; address < end; address += PAGE_SIZE) {
        page_frame& page = page_at(address);
        page.clear(PAGE_RESERVED);
        // The single use that __free_page then drops, which leaves the page free.
        page.count = 1;
        __free_page(&page);
    }
}

// Where aliases raise exceptions, there is a page for every colour. Returns the size of them all.
BOOT_CODE size_t make_zero_pages()
{
    constexpr unsigned order_for_all_colours = 3;
    unsigned order = detects_cache_aliases() ? order_for_all_colours : 0;
    size_t size = PAGE_SIZE << order;

    zero_page_base = __get_free_pages(ALLOC_KERNEL, order);
    if (!zero_page_base)
        panic("Oh boy, that early out of memory?");
    // Keeps the address bits that tell the zero pages apart. With 4 KB pages and order 3 the size
    // is 0x8000 and the mask 0x7000; with order 0 the mask is 0.
    zero_page_mask = size - PAGE_SIZE;

    for (address_t page = zero_page_base; page < zero_page_base + size; page += PAGE_SIZE) {
        page_at(page).set(PAGE_RESERVED);
        page_at(page).count = 0;
        clear_page(page);
        flush_page_to_ram(page);
    }
    return size;
}

struct page_census {
    int reserved = 0;
    int swap_cached = 0;
    int free = 0;
    int shared = 0; // the uses beyond each page's first
};

page_census count_pages()
{
    page_census census;
    for (const page_frame& page : std::span{mem_map, max_mapnr}) {
        if (page.has(PAGE_RESERVED)) {
            ++census.reserved;
            continue;
        }
        census.swap_cached += page.has(PAGE_SWAP_CACHE);
        // A page with three uses adds 2 to the shared count, and one with a single use adds
        // nothing.
        if (page.count == 0)
            ++census.free;
        else
            census.shared += page.count - 1;
    }
    return census;
}

} // namespace

// The root image lies inside the kernel's, below `memory_start`, and so stays reserved.
BOOT_CODE void memory_init_finish(address_t memory_start, address_t memory_end)
{
    address_t start = page_align_up(memory_start);
    high_memory = page_align_down(memory_end);
    max_mapnr = page_number(high_memory);
    total_ram_pages = max_mapnr - page_number(start);

    // Done while the pages are still reserved, before any can be allocated. With 16 MB or less the
    // loop does not run.
    for (address_t page = DMA_END; page < high_memory; page += PAGE_SIZE)
        page_at(page).clear(PAGE_DMA);
    release_reserved_pages(start, high_memory);
    // Only after the release above does the allocator have pages to give for these.
    size_t zero_bytes = make_zero_pages();

    address_t code_end = page_align_up(address_of(__text_end));
    printk("Memory: %luk/%uk available (%luk kernel code, %luk data)\n",
           (free_page_count * PAGE_SIZE - zero_bytes) / KB, max_mapnr * KB_PER_PAGE,
           (code_end - address_of(__text_start)) / KB, (start - code_end) / KB);
}

void free_boot_memory()
{
    address_t start = address_of(__boot_start), end = address_of(__boot_end);
    // Comes before the release, while the pages still hold the boot code and data. Nothing between
    // the two symbols may be used afterwards.
    flush_cache_all();
    release_reserved_pages(start, end);
    printk("Freeing unused kernel memory: %luk freed\n", (end - start) / KB);
}

void si_meminfo(system_info& info)
{
    page_census census = count_pages();
    info.total_memory = (max_mapnr - census.reserved) * PAGE_SIZE;
    info.free_memory = free_page_count * PAGE_SIZE;
    info.shared_memory = census.shared * PAGE_SIZE;
    info.buffer_memory = buffer_only_memory;
}

void show_memory_report()
{
    printk("Mem-info:\n");
    report_free_pages();
    printk("Free swap:       %6dkB\n", free_swap_slots * KB_PER_PAGE);

    page_census census = count_pages();
    printk("%u pages of RAM\n", max_mapnr);
    printk("%d reserved pages\n", census.reserved);
    printk("%d pages shared\n", census.shared);
    printk("%d pages swap cached\n", census.swap_cached);
    printk("%ld pages in page table cache\n", pgtable_quicklist_count);
    printk("%d free pages\n", census.free);
    net_buffer_stats_report();
}
