// Locking ranges of the current address space into memory.

#include "abi/errno.h"
#include "abi/mman.h"
#include "areas.h"
#include "core/task.h"
#include "memory/syscalls.h"

namespace {

// Nobody may lock more than half of all memory.
bool may_lock(unsigned long pages)
{
    // The limit in bytes is rounded down to whole pages, so 10000 bytes allow two pages of 4096.
    return pages <= current->rlim[RLIMIT_MEMLOCK].current / PAGE_SIZE &&
           pages <= total_ram_pages / 2;
}

int change_area_lock(vm_area_struct& area, address_t start, address_t end, bool lock)
{
    // An area already in the wanted state is left alone, which also makes the flip below right:
    // past this test the flag is known to differ from `lock`.
    if (area.has(AREA_LOCKED) == lock)
        return 0;
    vm_area_struct* piece = isolate_range(area, start, end);
    if (!piece)
        return -EAGAIN;

    piece->flags ^= AREA_LOCKED;
    unsigned long pages = piece->size() / PAGE_SIZE;
    if (lock) {
        fault_in_area(*current, *piece, start, end);
        piece->mm->locked_vm += pages;
    } else {
        piece->mm->locked_vm -= pages;
    }
    return 0;
}

int set_area_locks(address_t address, size_t length, bool lock)
{
    address_t start = page_align_down(address);
    // The offset into the first page counts too: with 4096-byte pages, 8 bytes at 0x1ffc give
    // start 0x1000 and size 0x2000, both pages touched. A sum that wraps comes out smaller than
    // the length and is refused.
    size_t size = page_align_up(offset_in_page(address) + length);
    if (size < length)
        return -EINVAL;

    mm_struct& mm = *current->mm;
    semaphore_guard held{mm.mmap_sem};
    // The whole range is counted, even pages that are locked already.
    if (lock && !may_lock(mm.locked_vm + size / PAGE_SIZE))
        return -ENOMEM;
    if (!capable(capability::ipc_lock))
        return -EPERM;
    if (start + size < start)
        return -EINVAL;
    return change_areas(mm, start, start + size, -ENOMEM,
                        [&](vm_area_struct& area, address_t from, address_t to) {
                            return change_area_lock(area, from, to, lock);
                        });
}

int set_all_area_locks(unsigned flags)
{
    mm_struct& mm = *current->mm;
    semaphore_guard held{mm.mmap_sem};
    if (flags != 0 && !may_lock(mm.total_vm))
        return -ENOMEM;
    if (!capable(capability::ipc_lock))
        return -EPERM;

    // A whole area needs no split, so this cannot fail.
    mm.default_flags = flags & MCL_FUTURE ? AREA_LOCKED : 0;
    // MCL_FUTURE alone unlocks the existing areas, as munlockall does, because `lock` is then
    // false here.
    for (vm_area_struct& area : mm.areas)
        change_area_lock(area, area.start, area.end, flags & MCL_CURRENT);
    // Merging waits until the walk is over, as it may remove areas from the list being walked.
    merge_adjacent_areas(mm, 0, USER_SPACE_END);
    return 0;
}

} // namespace

long sys_mlock(address_t start, size_t length)
{
    return set_area_locks(start, length, true);
}

long sys_munlock(address_t start, size_t length)
{
    return set_area_locks(start, length, false);
}

long sys_mlockall(unsigned flags)
{
    if (flags == 0 || flags & ~(MCL_CURRENT | MCL_FUTURE))
        return -EINVAL;
    return set_all_area_locks(flags);
}

long sys_munlockall()
{
    return set_all_area_locks(0);
}
