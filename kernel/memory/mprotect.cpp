// Changing what a range of the current address space may be used for.

#include "abi/errno.h"
#include "areas.h"
#include "core/task.h"
#include "cpu_board/cache.h"
#include "cpu_board/tlb.h"
#include "memory/page_walk.h"
#include "memory/syscalls.h"

namespace {

// From each `AREA_MAY` flag to the flag that it permits.
constexpr unsigned PERMISSION_SHIFT = 4;
static_assert(AREA_MAYACCESS >> PERMISSION_SHIFT == AREA_ACCESS);

void rewrite_page_protection(vm_area_struct& area)
{
    mm_struct& mm = *area.mm;
    // The cache is flushed while the old entries still translate the range, and the TLB is cleared
    // after they have changed, so it cannot pick an old one up again.
    flush_cache_range(mm, area.start, area.end);
    for_each_entry(*mm.page_dir, area.start, area.end, "change_pte_range: bad pmd",
                   [&](page_entry& entry, address_t) {
                       if (entry.present())
                           entry = entry.with_protection(area.page_prot);
                   });
    tlb_invalidate_range(mm, area.start, area.end);
}

int change_area_protection(vm_area_struct& area, address_t start, address_t end, unsigned access)
{
    // A shared mapping of a file opened without write access has lost AREA_MAYWRITE, so asking for
    // PROT_WRITE fails here with -EACCES.
    if (access & ~(area.flags >> PERMISSION_SHIFT))
        return -EACCES;
    if (access == (area.flags & AREA_ACCESS))
        return 0;

    vm_area_struct* piece = isolate_range(area, start, end);
    if (!piece)
        return -ENOMEM;
    piece->flags = (piece->flags & ~AREA_ACCESS) | access;
    // rewrite_page_protection reads page_prot, so it must be derived from the new flags first.
    piece->page_prot = protection_for(piece->flags);
    rewrite_page_protection(*piece);
    return 0;
}

} // namespace

long sys_mprotect(address_t start, size_t length, unsigned protection)
{
    address_t end = start + page_align_up(length);
    // A range whose end wraps is refused, as is a length that rounds up to 0; a true length of 0
    // is let through as an empty range.
    if (offset_in_page(start) != 0 || (length != 0 && end <= start) || protection & ~AREA_ACCESS)
        return -EINVAL;

    mm_struct& mm = *current->mm;
    semaphore_guard held{mm.mmap_sem};
    return change_areas(mm, start, end, -EFAULT,
                        [&](vm_area_struct& area, address_t from, address_t to) {
                            return change_area_protection(area, from, to, protection);
                        });
}
