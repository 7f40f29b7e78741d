// Resizing a mapping: in place if there is room, else by moving its page-table entries elsewhere.

#include "abi/errno.h"
#include "abi/ipc.h"
#include "abi/mman.h"
#include "areas.h"
#include "core/task.h"
#include "cpu_board/cache.h"
#include "cpu_board/tlb.h"
#include "memory/page_walk.h"
#include "memory/syscalls.h"

namespace {

// All tables are allocated first. The move itself then neither fails nor sleeps, and nobody sees
// entries that belong to no area.
bool move_area_page_tables(mm_struct& mm, address_t to, address_t from, size_t length)
{
    auto for_each_source = [&](auto visit) {
        return for_each_entry(*mm.page_dir, from, from + length, "move_one_page: bad source pmd",
                              visit);
    };
    auto destination = [&](address_t source) {
        address_t address = to + (source - from);
        return pte_alloc(mm.page_dir->slot_for(address), address);
    };

    // If an allocation fails, the target tables made so far are freed again, with the source
    // entries still untouched.
    if (for_each_source([&](page_entry&, address_t address) { return !destination(address); })) {
        free_unused_page_tables(mm, to, to + length);
        return false;
    }

    flush_cache_range(mm, from, from + length);
    // The tables now exist, so pte_alloc only looks the slot up. Emptying the source in the same
    // step leaves each page mapped in one of the two places, and the later remove_range finds
    // nothing to release there.
    for_each_source([&](page_entry& entry, address_t address) {
        *destination(address) = std::exchange(entry, {});
    });
    tlb_invalidate_range(mm, from, from + length);
    tlb_invalidate_range(mm, to, to + length);
    return true;
}

// Every attach of a shared-memory segment lies alike against the data cache, which is indexed by
// the virtual address: a moved one must keep its place, or its stores go unseen through the others.
address_t find_new_place(const vm_area_struct& area, address_t address, size_t length)
{
    address_t place = get_unmapped_area(address, length);
    if (!area.has(AREA_SHM))
        return place;

    address_t offset = address % SHM_ALIGNMENT;
    while (place && place % SHM_ALIGNMENT != offset) {
        // With an alignment of 0x4000, an old address at offset 0x1000 and a free place at 0x6000,
        // `next` is 0x5000; that lies below the place, so the search resumes at 0x9000. The hint
        // only rises, so the loop ends with a match or with 0.
        address_t next = align_down(place, SHM_ALIGNMENT) + offset;
        place = get_unmapped_area(next < place ? next + SHM_ALIGNMENT : next, length);
    }
    return place;
}

long move_mapping(vm_area_struct& area, address_t address, size_t old_length, size_t new_length)
{
    mm_struct& mm = *area.mm;
    owned_area moved = blank_area(mm);
    owned_area spare = blank_area(mm);
    address_t target = find_new_place(area, address, new_length);
    // Moving the tables comes last in this test: both records and the target are in hand by then,
    // so no later step has to be undone.
    if (!moved || !spare || !target || !move_area_page_tables(mm, target, address, old_length))
        return -ENOMEM;

    // Copied before the removal below, which may destroy `area`.
    copy_area(*moved, area, address, target, target + new_length);
    add_area(std::move(moved));
    if (old_length != 0)
        remove_range(mm, address, address + old_length, std::move(spare));
    return static_cast<long>(target);
}

long grow_mapping(address_t address, size_t old_length, size_t new_length, unsigned flags)
{
    mm_struct& mm = *current->mm;
    vm_area_struct* area = find_overlapping_area(mm, address, address + 1);
    // The whole old range must lie in one area.
    if (!area || old_length > area->end - address)
        return -EFAULT;

    size_t growth = new_length - old_length;
    if (area->has(AREA_LOCKED) && !within_lock_limit(mm, growth))
        return -EAGAIN;
    if (!within_address_limit(mm, growth))
        return -ENOMEM;
    if (is_private_writable(area->flags) && !(flags & MAP_NORESERVE) &&
        !vm_enough_memory(static_cast<long>(growth / PAGE_SIZE)))
        return -ENOMEM;

    address_t old_end = address + old_length;
    address_t obstacle = area->next() ? area->next()->start : USER_SPACE_END;
    // Growing in place needs the old range to end where its area ends, with a large enough gap
    // behind it. With an area at 0x1000-0x3000 and the next at 0x5000, growing from 0x2000 to
    // 0x4000 bytes just fits; 0x5000 bytes must move.
    if (old_end != area->end || growth > obstacle - old_end)
        return flags & MREMAP_MAYMOVE ? move_mapping(*area, address, old_length, new_length)
                                      : -ENOMEM;

    area->end += growth;
    count_area_pages(*area, static_cast<long>(growth));
    // A locked area keeps its pages in memory, so the added part is faulted in at once.
    if (area->has(AREA_LOCKED))
        fault_in_area(*current, *area, old_end, area->end);
    return static_cast<long>(address);
}

} // namespace

long sys_mremap(address_t address, size_t old_length, size_t new_length, unsigned flags)
{
    size_t old_size = page_align_up(old_length);
    size_t new_size = page_align_up(new_length);
    if (offset_in_page(address) != 0 || old_size < old_length || new_size < new_length)
        return -EINVAL;

    semaphore_guard held{current->mm->mmap_sem};
    if (new_size > old_size)
        return grow_mapping(address, old_size, new_size, flags);
    if (new_size < old_size) {
        address_t tail = address + new_size;
        // Shrinking cuts the tail off; a new length of 0 unmaps the whole old range.
        if (int error = tail < address ? -EINVAL : do_munmap(tail, old_size - new_size))
            return error;
    }
    return static_cast<long>(address);
}
