// Mapping and unmapping ranges of the current address space, and moving the end of the heap.

#include "abi/mman.h"
#include "areas.h"
#include "core/task.h"
#include "memory/page_cache.h"
#include "memory/reclaim.h"
#include "memory/swap.h"
#include "memory/syscalls.h"
#include "vfs/buffer.h"
#include "vfs/locks.h"

#include <algorithm>

// Builds a mapping by checking the request, clearing its range, creating the area, letting a
// file's driver set it up, and only then inserting it. Removal trims, splits or destroys each
// overlapping area, and the one spare record that a split needs is allocated before anything
// changes. The inner functions work on the current process and leave locking to their callers:
// sys_munmap and sys_brk hold mmap_sem around them. A nonzero overcommit_memory switches off the
// estimate of available memory.
int overcommit_memory;

namespace {

// Below this there is room for the program and its heap.
constexpr address_t FIRST_UNHINTED_ADDRESS = USER_SPACE_END / 3;

// Of all memory, kept back besides what the caches must keep.
constexpr int SAFETY_PERCENT = 2;

bool in_user_space(address_t address, size_t length)
{
    // Written as a subtraction so that a huge address plus length cannot wrap past zero and pass;
    // the first test keeps the subtraction itself from wrapping.
    return length <= USER_SPACE_END && address <= USER_SPACE_END - length;
}

bool may_add_pages(const mm_struct& mm, size_t length)
{
    return !(mm.default_flags & AREA_LOCKED) || within_lock_limit(mm, length);
}

int check_sharing(const open_file* file, unsigned protection, unsigned type)
{
    // A mapping without a file must be private, and area_flags_for relies on this when it uses
    // `file` for a shared one without a null test.
    if (type != MAP_PRIVATE && (type != MAP_SHARED || !file))
        return -EINVAL;
    if (!file)
        return 0;

    if (type == MAP_SHARED) {
        const inode& node = file->inode();
        // A file open for writing is refused here only if it is append-only, any other only if
        // PROT_WRITE is asked for.
        if (file->is_writable() ? node.is_append_only() : protection & PROT_WRITE)
            return -EACCES;
        if (node.has_mandatory_locking())
            if (int error = has_foreign_posix_lock(node))
                return error;
    }
    return file->is_readable() ? 0 : -EACCES;
}

u16 area_flags_for(const open_file* file, unsigned protection, unsigned map_flags)
{
    static_assert(PROT_READ == AREA_READ && PROT_WRITE == AREA_WRITE && PROT_EXEC == AREA_EXEC);
    u16 flags = (protection & AREA_ACCESS) | AREA_MAYACCESS | current->mm->default_flags;
    if (map_flags & MAP_GROWSDOWN)
        flags |= AREA_GROWSDOWN;
    if (map_flags & MAP_DENYWRITE)
        flags |= AREA_DENYWRITE;
    if (map_flags & MAP_EXECUTABLE)
        flags |= AREA_EXECUTABLE;

    // A shared mapping that can never be written needs no more than a private one.
    if ((map_flags & MAP_TYPE) == MAP_SHARED) {
        flags |= AREA_SHARED | AREA_MAYSHARE;
        // Dropping AREA_MAYWRITE also keeps a later mprotect from granting write access to the
        // file.
        if (!file->is_writable())
            flags &= ~(AREA_SHARED | AREA_MAYWRITE);
    }
    return flags;
}

// Lets the file's driver set up an area that is not inserted yet.
int attach_file(vm_area_struct& area, open_file& file)
{
    inode& node = file.inode();
    int denial = area.has(AREA_DENYWRITE) ? 1 : 0;
    if (denial && node.write_count > 0)
        return -ETXTBSY;

    // For an inode without writers the count goes from 0 to -1 during the driver's call, and is
    // restored even if that fails.
    node.write_count -= denial;
    int error = file.operations->mmap(file, area);
    node.write_count += denial;

    if (error)
        unmap_pages(*area.mm, area.start, area.size());
    else
        area.file = ref{&file};
    return error;
}

void remove_piece(vm_area_struct& area, address_t start, address_t end, owned_area& spare)
{
    mm_struct& mm = *area.mm;
    if (auto unmap = area.operation(&vm_area_ops::unmap))
        unmap(area, start, end - start);
    unmap_pages(mm, start, end - start);
    count_area_pages(area, static_cast<long>(start - end));

    if (start == area.start && end == area.end) {
        unlink_area(area);
        destroy_area(area);
    } else if (start == area.start) {
        // The offset is worked out for the new start while area.start still holds the old one.
        area.offset = area.offset_of(end);
        area.start = end;
    } else if (address_t old_end = std::exchange(area.end, start); end < old_end) {
        // Cutting 0x2000-0x3000 out of 0x1000-0x5000 leaves the area ending at 0x2000, and the
        // spare takes 0x3000-0x5000. If only the tail goes, the new end is enough.
        copy_area(*spare, area, end, end, old_end);
        insert_vm_struct(mm, *spare.release());
    }
}

bool move_break(mm_struct& mm, address_t new_break)
{
    if (new_break < mm.end_code || new_break > USER_SPACE_END)
        return false;
    address_t old_end = page_align_up(mm.brk);
    address_t new_end = page_align_up(new_break);
    // Moving within the last page, say from 0x5010 to 0x5800, maps nothing and succeeds; a lower
    // page end unmaps the pages between the two ends.
    if (new_end <= old_end)
        return new_end == old_end || do_munmap(new_end, old_end - new_end) == 0;

    u32 limit = current->rlim[RLIMIT_DATA].current;
    if (limit < RLIM_INFINITY && new_break - mm.end_code > limit)
        return false;

    // A page stays free between the heap and whatever follows it.
    if (find_overlapping_area(mm, old_end, new_end + PAGE_SIZE))
        return false;
    return !is_error(do_brk(old_end, new_end - old_end));
}

} // namespace

bool vm_enough_memory(long pages)
{
    if (overcommit_memory)
        return true;
    unsigned long kept_percent = 0UL + buffermem.min + pagecache.min + SAFETY_PERCENT;
    // With minimums of 3 and 5 percent, 10 percent of memory is held back. If that exceeds the
    // rest, the unsigned result wraps and the cast below makes it negative, so the request fails.
    unsigned long usable = page_cache_size + buffer_only_memory / PAGE_SIZE + free_page_count +
                           free_swap_slots - total_ram_pages * kept_percent / 100;
    return pages < static_cast<long>(usable);
}

address_t get_unmapped_area(address_t address, size_t length)
{
    address = address ? address : FIRST_UNHINTED_ADDRESS;
    if (!in_user_space(address, length))
        return 0;

    address = page_align_up(address);
    vm_area_struct* next = find_vma(current->mm, address);
    for (; in_user_space(address, length); next = next->next()) {
        // First fit from the hint upwards: for 0x2000 bytes from 0x4000 with an area at
        // 0x5000-0x6000, the gap is too small and the search goes on at 0x6000.
        if (!next || address + length <= next->start)
            return address;
        address = next->end;
    }
    return 0;
}

long do_mmap(open_file* file, address_t address, size_t length, unsigned protection, unsigned flags,
             u32 offset)
{
    mm_struct& mm = *current->mm;
    if (file && !file->operation(&open_file_operations::mmap))
        return -ENODEV;
    if (length == 0)
        return static_cast<long>(address);
    length = page_align_up(length);
    if (length == 0 || !in_user_space(address, length))
        return -EINVAL;
    if (offset_in_page(offset) != 0 || offset + length < offset)
        return -EINVAL;
    if (mm.area_count > MAX_AREAS)
        return -ENOMEM;
    if (!may_add_pages(mm, length))
        return -EAGAIN;
    if (int error = check_sharing(file, protection, flags & MAP_TYPE))
        return error;

    if (!(flags & MAP_FIXED)) {
        address = get_unmapped_area(address, length);
        if (!address)
            return -ENOMEM;
    } else if (offset_in_page(address) != 0) {
        return -EINVAL;
    }

    u16 area_flags = area_flags_for(file, protection, flags);
    // The area is allocated before the old mappings go, so running out of memory here leaves them
    // intact, while failures further down leave the range unmapped. The address limit is tested
    // after the removal so that replaced pages do not count against it.
    owned_area area = make_area(mm, address, address + length, area_flags);
    if (!area || do_munmap(address, length) != 0 || !within_address_limit(mm, length))
        return -ENOMEM;
    if (is_private_writable(area_flags) && !(flags & MAP_NORESERVE) &&
        !vm_enough_memory(static_cast<long>(length / PAGE_SIZE)))
        return -ENOMEM;

    area->offset = offset;
    if (file)
        if (int error = attach_file(*area, *file))
            return error;
    add_area(std::move(area));
    return static_cast<long>(address);
}

void remove_range(mm_struct& mm, address_t start, address_t end, owned_area spare)
{
    // Each pass takes the overlap out of one area, so the search moves on until none is left.
    while (vm_area_struct* area = find_overlapping_area(mm, start, end))
        remove_piece(*area, std::max(start, area->start), std::min(end, area->end), spare);
    free_unused_page_tables(mm, start, end);
}

int do_munmap(address_t address, size_t length)
{
    if (offset_in_page(address) != 0 || length == 0 || !in_user_space(address, length))
        return -EINVAL;

    mm_struct& mm = *current->mm;
    address_t end = address + page_align_up(length);
    vm_area_struct* first = find_overlapping_area(mm, address, end);
    if (!first)
        return 0;

    owned_area spare;
    bool cuts_in_two = first->start < address && end < first->end;
    // A split adds one area, so it needs a place under MAX_AREAS and its record now; failing here
    // leaves the mappings untouched.
    if (cuts_in_two && (mm.area_count >= MAX_AREAS || !(spare = blank_area(mm))))
        return -ENOMEM;
    remove_range(mm, address, end, std::move(spare));
    return 0;
}

long do_brk(address_t address, size_t length)
{
    mm_struct& mm = *current->mm;
    if (length == 0)
        return static_cast<long>(address);
    length = page_align_up(length);
    if (!may_add_pages(mm, length))
        return -EAGAIN;
    if (int error = do_munmap(address, length))
        return error;
    if (!within_address_limit(mm, length) || mm.area_count > MAX_AREAS ||
        !vm_enough_memory(static_cast<long>(length / PAGE_SIZE)))
        return -ENOMEM;

    u16 flags = AREA_ACCESS | AREA_MAYACCESS | mm.default_flags;
    owned_area area = make_area(mm, address, address + length, flags);
    if (!area)
        return -ENOMEM;
    add_area(std::move(area));
    return static_cast<long>(address);
}

long sys_munmap(address_t address, size_t length)
{
    semaphore_guard held{current->mm->mmap_sem};
    return do_munmap(address, length);
}

// Returns the break that is in force, whether or not it has moved.
long sys_brk(address_t new_break)
{
    mm_struct& mm = *current->mm;
    semaphore_guard held{mm.mmap_sem};
    // A failed move leaves mm.brk as it was, so the caller learns of it by getting the old value
    // back.
    if (move_break(mm, new_break))
        mm.brk = new_break;
    return static_cast<long>(mm.brk);
}
