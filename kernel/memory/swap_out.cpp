// The scan of processes' page tables for pages to take away.
//
// Each space is scanned from where its last scan stopped. Only starting a write may sleep, and that
// ends the scan, so no semaphore is needed.

#include "swap_out.h"

#include "areas.h"
#include "core/signal.h"
#include "cpu_board/cache.h"
#include "cpu_board/tlb.h"
#include "memory/page_cache.h"
#include "memory/page_walk.h"
#include "swap_cache.h"
#include "vfs/buffer.h"

#include <algorithm>

namespace {

// One entry under inspection.
struct mapped_page {
    task_record& task;
    vm_area_struct& area;
    address_t address;
    page_entry& entry;

    // Returns the use that the entry held.
    ref<page_frame> unmap(swap_entry slot = 0) const
    {
        page_frame& page = page_at(entry.page());
        flush_cache_page(area, address);
        entry = {slot};
        tlb_invalidate_page(area, address);
        uncount_resident_page(*area.mm);
        return ref<page_frame>::adopt(&page);
    }
};

void write_to_owner(const mapped_page& mapped)
{
    pid_t pid = mapped.task.pid;
    ref<page_frame> page = mapped.unmap();
    if (mapped.area.operations->swapout(mapped.area, *page) != 0)
        kill_proc(pid, SIGBUS, sent_by::kernel);
}

// Buffers left from an earlier stay in swap would name that slot's blocks.
bool shed_buffers(page_frame& page)
{
    if (!page.buffers)
        return true;
    page_lock_guard locked{page};
    return release_page_buffers(page);
}

bool write_to_swap(const mapped_page& mapped, page_frame& page)
{
    swap_entry slot = shed_buffers(page) ? alloc_swap_slot() : 0;
    if (!slot)
        return false;

    ++mapped.task.nswap;
    ref<page_frame> use = mapped.unmap(slot);
    swap_duplicate(slot);
    swap_cache_add(page, slot);
    swap_cache_page_io(swap_direction::write, page, false);
    return true;
}

// Returns whether it started a write.
bool try_swap_out_page(const mapped_page& mapped, unsigned mask)
{
    page_frame* page = counted_page(mapped.entry);
    if (!page)
        return false;
    if (!low_memory_mode && mapped.entry.young()) {
        mapped.entry = mapped.entry.made_old();
        tlb_invalidate_page(mapped.area, mapped.address);
        page->set(PAGE_REFERENCED);
        return false;
    }
    if (page->has(PAGE_LOCKED) || (mask & ALLOC_DMA && !page->has(PAGE_DMA)))
        return false;

    if (page->has(PAGE_SWAP_CACHE)) {
        swap_duplicate(page->offset);
        mapped.unmap(page->offset);
        return false;
    }
    if (!mapped.entry.dirty()) {
        mapped.unmap();
        return false;
    }

    if (!(mask & ALLOC_IO))
        return false;
    if (!mapped.area.operation(&vm_area_ops::swapout))
        return write_to_swap(mapped, *page);
    write_to_owner(mapped);
    return true;
}

bool swap_out_area(task_record& task, vm_area_struct& area, address_t start, unsigned mask)
{
    mm_struct& mm = *area.mm;
    return !area.has(AREA_LOCKED | AREA_IO) &&
           for_each_entry(*mm.page_dir, start, area.end, "swap_out_pmd: bad pmd",
                          [&](page_entry& entry, address_t address) {
                              mm.swap_cursor = address + PAGE_SIZE;
                              return try_swap_out_page({task, area, address, entry}, mask);
                          });
}

bool swap_out_task(task_record& task, unsigned mask)
{
    mm_struct& mm = *task.mm;
    address_t cursor = mm.swap_cursor;
    for (vm_area_struct* area = find_vma(&mm, cursor); area; area = area->next())
        if (swap_out_area(task, *area, std::max(cursor, area->start), mask))
            return true;
    mm.swap_budget = 0;
    mm.swap_cursor = 0;
    return false;
}

task_record* task_with_largest_budget(bool begin_round)
{
    task_record* best = nullptr;
    unsigned long largest = 0;
    for (task_record& task : task_list) {
        if (!task.swappable || task.mm->rss == 0)
            continue;
        if (begin_round)
            task.mm->swap_budget = task.mm->rss;
        if (task.mm->swap_budget > largest) {
            largest = task.mm->swap_budget;
            best = &task;
        }
    }
    return best;
}

} // namespace

bool swap_out_largest(int priority, unsigned mask)
{
    int rounds = std::max(nr_tasks / (priority + 1), 1);
    for (int attempt = 0; attempt <= rounds; ++attempt) {
        task_record* victim = task_with_largest_budget(false);
        if (!victim && !(victim = task_with_largest_budget(true)))
            return false;
        if (swap_out_task(*victim, mask))
            return true;
    }
    return false;
}
