// Winning back memory, from the cheapest source to the dearest, and the thread that does so in the
// background.
//
// Any task that allocates may come here, holding any page lock, so pages are only ever locked
// without waiting.

#include "memory/reclaim.h"

#include "cached_pages.h"
#include "core/ipc.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "filesystems/block.h"
#include "lib/string.h"
#include "swap_cache.h"
#include "swap_out.h"

memory_percentages buffermem = {.min = 2, .borrow = 10, .max = 60};
memory_percentages pagecache = {.min = 2, .borrow = 15, .max = 75};
kswapd_settings kswapd_tuning = {.tries_base = 512, .tries_min = 32, .swap_cluster = 32};
int page_cluster;

namespace {

// The pages that one pass sets out to win.
constexpr int PASS_GOAL = 32;

// Each step down from here to 0 doubles the effort.
constexpr int GENTLEST_PRIORITY = 6;

constexpr long KSWAPD_INTERVAL = HZ;

// The further passes that one allocation may make, each after waiting a tick for the disk.
constexpr int MAX_RETRIES = HZ / 2;

size_t page_clock;
unsigned unwritten_pages_passed; // by the clock, since an allocation last began a pass
task_record* kswapd_task;

bool page_cache_may_shrink()
{
    return s64{pagecache.min} * total_ram_pages <= s64{100} * page_cache_size;
}

// For a page that the caller has locked and holds a use of. True if that use is the last.
bool strip_page(page_frame& page, bool referenced)
{
    if (page.buffers && !release_page_buffers(page)) {
        unwritten_pages_passed += page.buffers->dirty || page.buffers->locked;
        return false;
    }

    constexpr int cache_and_caller = 2;
    if (page.inode && page.count == cache_and_caller) {
        if (page.has(PAGE_SWAP_CACHE)) {
            constexpr int cache_and_one_entry = 2;
            bool dispensable = !referenced || swap_count(page.offset) == cache_and_one_entry;
            if (dispensable && !is_only_good_copy(page))
                swap_cache_remove(page);
        } else if (!referenced && page_cache_may_shrink()) {
            remove_page_from_cache(page);
            drop_reference(page);
        }
    }
    return page.count == 1;
}

bool try_to_free_page(page_frame& page, bool referenced)
{
    bool candidate = page.count != 0 && (page.buffers || (page.inode && page.count == 1));
    if (!candidate || !try_lock_page(page))
        return false;
    ref<page_frame> use{&page};
    bool freed = strip_page(page, referenced);
    unlock_page(page);
    return freed;
}

bool reclaim_pass(unsigned mask)
{
    // Pages count, whichever source gave them.
    int wanted = PASS_GOAL;
    auto count_pages = [&](size_t pages) {
        wanted -= static_cast<int>(std::min<size_t>(pages, PASS_GOAL));
        return wanted <= 0;
    };
    if (count_pages(kmem_cache_reap(mask)))
        return true;

    for (int priority = GENTLEST_PRIORITY; priority >= 0; --priority) {
        auto meets_goal = [&](bool (*source)(int priority, unsigned mask)) {
            while (wanted > 0 && source(priority, mask))
                --wanted;
            return wanted <= 0;
        };
        if (meets_goal(shrink_page_cache))
            return true;
        if (mask & ALLOC_IO && meets_goal(shm_swap_out))
            return true;
        if (meets_goal(swap_out_largest))
            return true;
        if (count_pages(trim_dcache_for_memory(priority, mask)))
            return true;
    }
    return false;
}

} // namespace

// Moves the clock's hand over all pages in turn, and frees the first cached one that has not been
// used since the hand last passed it.
bool shrink_page_cache(int priority, unsigned mask)
{
    for (unsigned long budget = 2 * total_ram_pages >> priority; budget > 0;) {
        page_clock = page_clock + 1 < max_mapnr ? page_clock + 1 : 0;
        page_frame& page = mem_map[page_clock];
        bool referenced = page.has(PAGE_REFERENCED) && page.test_and_clear(PAGE_REFERENCED);
        if (mask & ALLOC_DMA && !page.has(PAGE_DMA))
            continue;
        --budget;
        if (try_to_free_page(page, referenced))
            return true;
    }
    return false;
}

bool reclaim_for_allocation(unsigned mask)
{
    if (kswapd_task && kswapd_task->state == task_state::interruptible)
        wake_task(*kswapd_task);
    if (!(mask & ALLOC_WAIT))
        return true;

    // A write that was only started has freed nothing. An allocator that outruns the disk tries
    // again, or it would use up the reserve, or fail while memory is about to come free.
    for (int retries = 0;; ++retries) {
        unwritten_pages_passed = 0;
        bool won = reclaim_pass(mask);
        bool writing = unwritten_pages_passed > 0 || nr_async_pages > 0;
        bool settled = won ? free_page_count > freepages.min / 2 : !writing;
        if (settled || !(mask & ALLOC_IO) || retries == MAX_RETRIES)
            return won;

        if (writing) {
            task_queue_run(tq_disk);
            sleep_ticks(1);
        }
    }
}

int kswapd(void*)
{
    current->session = current->pgrp = 1;
    copy_string(current->comm, "kswapd");
    set_blocked_signals(~signal_set{});
    current->flags |= task_flag::reclaiming;
    kswapd_task = current;

    for (;;) {
        while (free_page_count < freepages.high && reclaim_pass(ALLOC_KSWAPD)) {
            task_queue_run(tq_disk);
            if (current->need_resched)
                break;
        }
        set_current_state(task_state::interruptible);
        schedule_timeout(KSWAPD_INTERVAL);
    }
}

BOOT_CODE void kswapd_boot_setup()
{
    unsigned long memory = total_ram_pages * PAGE_SIZE;
    page_cluster = memory < 16 * MB ? 2 : memory < 32 * MB ? 3 : 4;
    printk("Starting kswapd v1.0\n");
}
