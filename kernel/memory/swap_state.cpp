// The swap cache: adding, finding and removing its pages, and reading slots through it.

#include "cached_pages.h"
#include "core/printk.h"
#include "memory/reclaim.h"
#include "swap_areas.h"
#include "swap_cache.h"
#include "vfs/page_buffers.h"

namespace {

constexpr inode_operations swapper_operations = {.flush_page = block_flushpage};

struct {
    long added, deleted, lookups, hits;
} statistics;

// Whether anything but the caller's use can lead to the page's contents. The uses that the
// cache, the buffers and a transfer hold for themselves do not count.
bool is_shared(const page_frame& page)
{
    interrupt_guard masked;
    int users = page.count - (page.buffers != nullptr) - page.has(PAGE_DROP_AFTER_IO);
    constexpr int held_by_cache = 2; // one use and one reference to the slot
    if (page.has(PAGE_SWAP_CACHE))
        users += swap_count(page.offset) - held_by_cache;
    return users > 1 || page.has(PAGE_RESERVED);
}

// A failed read leaves the cache, so that the next one tries the disk again.
ref<page_frame> find_swap_page(swap_entry entry)
{
    ref<page_frame> page =
        lookup_and_lock_page(swapper_inode, entry, page_hash(swapper_inode, entry));
    if (!page)
        return nullptr;

    bool good = page->has(PAGE_SWAP_CACHE) && page->has(PAGE_UPTODATE);
    if (!page->has(PAGE_SWAP_CACHE))
        printk("<3>VM: Found a non-swapper swap page!\n");
    else if (!good)
        swap_cache_remove(*page);
    unlock_page(*page);
    return good ? std::move(page) : nullptr;
}

} // namespace

[[clang::no_destroy]] constinit inode swapper_inode{.operations = &swapper_operations};

void swap_cache_add(page_frame& page, swap_entry entry)
{
    ++statistics.added;
    if (page.has(PAGE_SWAP_CACHE))
        printk("<3>swap_cache: replacing non-empty entry %08x on page %08lx\n", page.offset,
               page.address());
    if (page.inode)
        printk("<3>swap_cache: replacing page-cached entry on page %08lx\n", page.address());
    page.set(PAGE_SWAP_CACHE);
    add_page_to_cache(page, swapper_inode, entry);
}

void swap_cache_remove(page_frame& page)
{
    ++statistics.deleted;
    if (page.inode != &swapper_inode)
        printk("VM: Removing swap cache page with %s inode hash on page %08lx\n",
               page.inode ? "wrong" : "zero", page.address());
    bug_if(!page.has(PAGE_SWAP_CACHE));

    if (page.buffers)
        swapper_operations.flush_page(swapper_inode, page, 0);
    page.clear(PAGE_SWAP_CACHE);
    remove_page_from_cache(page);
    swap_free(page.offset);
    drop_reference(page);
}

void swap_cache_delete(page_frame& page)
{
    page_lock_guard locked{page};
    if (page.has(PAGE_SWAP_CACHE))
        swap_cache_remove(page);
}

bool claim_sole_use(page_frame& page)
{
    if (is_shared(page))
        return false;
    if (!page.has(PAGE_SWAP_CACHE))
        return true;
    if (!try_lock_page(page))
        return false;

    bool idle = !page.buffers || release_page_buffers(page);
    if (idle)
        swap_cache_remove(page);
    unlock_page(page);
    return idle;
}

void release_page_and_swap_cache(ref<page_frame> page)
{
    if (page->has(PAGE_SWAP_CACHE))
        claim_sole_use(*page);
}

void release_slot_and_swap_cache(swap_entry entry)
{
    swap_free(entry);
    if (ref<page_frame> page = find_page(swapper_inode, entry))
        release_page_and_swap_cache(std::move(page));
}

ref<page_frame> swap_cache_lookup(swap_entry entry)
{
    ++statistics.lookups;
    ref<page_frame> page = find_swap_page(entry);
    if (page)
        ++statistics.hits;
    return page;
}

ref<page_frame> swap_cache_read(swap_entry entry, bool wait)
{
    if (!swap_duplicate(entry))
        return nullptr;

    // Another task may add the page during any sleep, so the last look is one that cannot.
    ref<page_frame> fresh;
    do {
        ref<page_frame> found = swap_cache_lookup(entry);
        if (found || (!fresh && !(fresh = allocate_page(ALLOC_USER)))) {
            swap_free(entry);
            return found;
        }
    } while (find_page(swapper_inode, entry));

    swap_cache_add(*fresh, entry);
    swap_cache_page_io(swap_direction::read, *fresh, wait);
    if (!wait || fresh->has(PAGE_UPTODATE))
        return fresh;
    swap_cache_delete(*fresh);
    return nullptr;
}

void swap_read_around(swap_entry entry)
{
    if (swap_area_of(entry) >= swap_area_count)
        return;
    const swap_area& area = swap_areas[swap_area_of(entry)];
    unsigned pages = cluster_pages();
    unsigned first = align_down(swap_slot_of(entry), pages);
    for (unsigned slot = first; slot < first + pages; ++slot) {
        if (nr_async_pages >= kswapd_tuning.swap_cluster || !area.holds_page(slot))
            return;
        swap_cache_read(make_swap_entry(area.number(), slot), false);
    }
}

void report_swap_cache_stats()
{
    printk("Swap cache: add %ld, delete %ld, find %ld/%ld\n", statistics.added, statistics.deleted,
           statistics.hits, statistics.lookups);
}
