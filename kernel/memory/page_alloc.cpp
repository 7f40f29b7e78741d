// The buddy allocator: free blocks of 1 to 512 pages, split on demand and merged when freed.
//
// Each order has a list of its free blocks and one bit for each pair of buddies, which is set while
// exactly one of the two is free. Both change only with interrupts masked.

#include "memory/page_alloc.h"

#include "core/printk.h"
#include "core/scheduler.h"
#include "cpu_board/cache.h"
#include "lib/string.h"
#include "memory/reclaim.h"
#include "swap_cache.h"

#include <algorithm>
#include <new>
#include <span>

page_frame* mem_map;
size_t free_page_count;
bool low_memory_mode;
free_page_marks freepages;

namespace {

constexpr unsigned MAX_ORDER = 9;
constexpr unsigned BITS_PER_WORD = 32;
constexpr unsigned KB_PER_PAGE = PAGE_SIZE / KB;

// One page in 128 is kept in reserve, within these bounds.
constexpr size_t PAGES_PER_RESERVED = 128;
constexpr size_t SMALLEST_RESERVE = 10;
constexpr size_t LARGEST_RESERVE = 256;

struct free_blocks {
    list<page_frame, &page_frame::link> blocks;
    u32* pair_bits = nullptr;
};

constinit free_blocks free_block_list[MAX_ORDER + 1];

// Returns whether the bit was set.
bool toggle_pair_bit(unsigned order, size_t number)
{
    size_t pair = number >> (order + 1);
    u32& word = free_block_list[order].pair_bits[pair / BITS_PER_WORD];
    u32 bit = 1U << pair % BITS_PER_WORD;
    return std::exchange(word, word ^ bit) & bit;
}

// Takes a free block off its list, and puts back all but its last 2^wanted pages.
page_frame& carve(page_frame& block, unsigned order, unsigned wanted)
{
    size_t number = block.number();
    block.link.unlink();
    toggle_pair_bit(order, number);
    while (order-- > wanted) {
        free_block_list[order].blocks.push_front(mem_map[number]);
        toggle_pair_bit(order, number);
        number += 1U << order;
    }
    free_page_count -= 1U << wanted;
    mem_map[number].count = 1;
    return mem_map[number];
}

page_frame* take_block(unsigned wanted, bool for_dma)
{
    interrupt_guard masked;
    for (unsigned order = wanted; order <= MAX_ORDER; ++order)
        for (page_frame& block : free_block_list[order].blocks)
            if (!for_dma || block.has(PAGE_DMA))
                return &carve(block, order, wanted);
    return nullptr;
}

void drop_block(page_frame& first, unsigned order)
{
    if (first.has(PAGE_RESERVED))
        return;

    interrupt_guard masked;
    if (--first.count != 0)
        return;
    bug_if(first.has(PAGE_SWAP_CACHE | PAGE_LOCKED));
    first.flags &= ~PAGE_REFERENCED;
    free_page_count += 1U << order;

    size_t number = first.number();
    for (; order < MAX_ORDER && toggle_pair_bit(order, number); ++order) {
        mem_map[number ^ (1U << order)].link.unlink();
        number &= ~(1U << order);
    }
    free_block_list[order].blocks.push_front(mem_map[number]);
}

// Reclaims if memory is short, and tells whether the request may then use the free lists.
bool admit(unsigned mask)
{
    // Writing a page out takes memory too. If every reclaimer waited for some, none would go on to
    // free the pages that are already written.
    if (current->flags & task_flag::reclaiming) {
        if (free_page_count == 0 && mask & ALLOC_WAIT)
            shrink_page_cache(0, mask);
        return true;
    }

    low_memory_mode =
        free_page_count <= freepages.min || (low_memory_mode && free_page_count < freepages.high);
    if (!low_memory_mode)
        return true;

    current->flags |= task_flag::reclaiming;
    bool reclaimed = reclaim_for_allocation(mask);
    current->flags &= ~task_flag::reclaiming;
    // A pass that fell short of its goal may still have won back the reserve, and a caller that
    // waited for it has earned the pages.
    bool restored = mask & ALLOC_WAIT && free_page_count > freepages.min;
    return reclaimed || restored || mask & (ALLOC_MEDIUM | ALLOC_HIGH);
}

} // namespace

[[gnu::noinline]] address_t __get_free_pages(unsigned mask, unsigned order)
{
    if (order > MAX_ORDER || !admit(mask))
        return 0;
    if (page_frame* block = take_block(order, mask & ALLOC_DMA))
        return block->address();

    if (mask & ALLOC_WAIT)
        yield_processor();
    return 0;
}

void free_pages(address_t address, unsigned order)
{
    if (page_frame* first = page_in_ram(address))
        drop_block(*first, order);
}

void __free_page(page_frame* page)
{
    drop_block(*page, 0);
}

ref<page_frame> allocate_page(unsigned mask)
{
    address_t address = __get_free_pages(mask, 0);
    return ref<page_frame>::adopt(address ? &page_at(address) : nullptr);
}

owned_page owned_page::allocate_zeroed(unsigned mask)
{
    owned_page page = allocate(mask);
    if (page)
        clear_page(page.address());
    return page;
}

void report_free_pages()
{
    int free = static_cast<int>(free_page_count);
    printk("Free pages:      %6dkB\n ( ", free * KB_PER_PAGE);
    printk("Free: %d (%d %d %d)\n", free, freepages.min, freepages.low, freepages.high);

    unsigned long total = 0;
    for (unsigned order = 0; order <= MAX_ORDER; ++order) {
        interrupt_guard masked;
        unsigned long size = KB_PER_PAGE << order;
        unsigned long count = 0;
        for ([[maybe_unused]] page_frame& block : free_block_list[order].blocks)
            ++count;
        printk("%lu*%lukB ", count, size);
        total += count * size;
    }
    printk("= %lukB)\n", total);
    report_swap_cache_stats();
}

BOOT_CODE address_t page_allocator_boot_setup(address_t start, address_t end)
{
    size_t pages = page_number(end);
    size_t reserve = std::clamp(pages / PAGES_PER_RESERVED, SMALLEST_RESERVE, LARGEST_RESERVE);
    freepages = {.min = reserve, .low = 2 * reserve, .high = 3 * reserve};

    mem_map = pointer_to<page_frame>(align_up(start, alignof(page_frame)));
    for (page_frame& page : std::span{mem_map, pages})
        new (&page) page_frame{.flags = PAGE_RESERVED | PAGE_DMA};

    u32* bitmap = reinterpret_cast<u32*>(mem_map + pages);
    for (unsigned order = 0; order <= MAX_ORDER; ++order) {
        size_t words = divide_up(align_up(pages, 2U << order) >> order, BITS_PER_WORD);
        memset(bitmap, 0, words * sizeof *bitmap);
        free_block_list[order].pair_bits = bitmap;
        bitmap += words;
    }
    return address_of(bitmap);
}

BOOT_CODE boot_table_block allocate_boot_table(size_t bytes)
{
    constexpr unsigned smallest_order = 1;
    unsigned order = 0;
    while (PAGE_SIZE << order < bytes)
        ++order;

    address_t address;
    while (!(address = __get_free_pages(ALLOC_ATOMIC, order)) && order > smallest_order)
        --order;
    return {.address = address, .order = order};
}
