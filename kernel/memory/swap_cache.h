// The swap cache: pages whose contents are also in a swap slot, or on their way to or from one.
//
// They are in the page cache under an inode of their own, with the swap entry as their offset. The
// cache holds one use of the page and one reference to the slot. While a page is there it is mapped
// read-only, since the slot has to stay a true copy.
#pragma once

#include "cpu_board/page_table.h"
#include "memory/swap.h"

extern struct inode swapper_inode;

// Hands the caller's reference to the slot to the cache, and locks the page.
void swap_cache_add(page_frame& page, swap_entry entry);

// For a locked page. Gives up the cache's use of it and its reference to the slot.
void swap_cache_remove(page_frame& page);

// The same for a page that is not locked yet.
void swap_cache_delete(page_frame& page);

// The slot's page once its transfer is over; empty if it is not cached or could not be read.
ref<page_frame> swap_cache_lookup(swap_entry entry);

// The same, but reads the page if need be. Without `wait` the read may still be under way.
ref<page_frame> swap_cache_read(swap_entry entry, bool wait);

// Starts to read the slots around one that is wanted.
void swap_read_around(swap_entry entry);

// Whether the caller's use is the only way to a page's contents. If so, the page leaves the swap
// cache and may be written. Never sleeps.
bool claim_sole_use(page_frame& page);

// Drops a use, and frees the slot too if it was the last. Never sleeps.
void release_page_and_swap_cache(ref<page_frame> page);

// Drops a reference to a slot, and its cached page too if it was the last. Never sleeps.
void release_slot_and_swap_cache(swap_entry entry);

// Such an entry counts as modified from the start, so the page may leave the swap cache at any time
// without reclaim taking it for one that can be read again from a file.
inline page_entry swapped_in_entry(const page_frame& page, page_protection protection)
{
    return page_entry::for_page(page.address(), protection).write_protected().made_dirty();
}

// Whether a page must stay in the swap cache, because its write failed and others need the slot.
inline bool is_only_good_copy(const page_frame& page)
{
    return page.has(PAGE_UPTODATE) && page.has(PAGE_ERROR) && swap_count(page.offset) > 1;
}

// Transfers a locked page of the swap cache. The page is unlocked at the end, which sets
// `PAGE_ERROR` after a failure.
void swap_cache_page_io(swap_direction direction, page_frame& page, bool wait);

// As `swap_io_without_cache`, for a slot that is not counted. The caller has locked the page.
int swap_io_uncached(swap_direction direction, swap_entry entry, page_frame& page);

void report_swap_cache_stats();
