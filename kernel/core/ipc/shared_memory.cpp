// Shared-memory segments: making, attaching, detaching and removing them.
//
// A segment stays in the table for as long as any area maps it, so an area can always find its
// segment by the slot.

#include "calls.h"
#include "core/ipc.h"
#include "core/printk.h"
#include "memory/swap.h"
#include "memory/vmalloc.h"
#include "shared_segment.h"

// Makes shared-memory segments and maps them into address spaces. A new segment is only a table of
// empty page words; its pages arrive later, when a fault reaches shm_nopage through shm_area_ops.
// sys_shmat chooses the place, builds the area and lets shm_map_area link it to the segment, while
// detaching goes through do_munmap and the close operation. IPC_RMID only marks a segment that is
// still attached, and the last detach then removes it.
int shmmax = 32 * MB;
constinit ipc_table<shared_segment> shm_segments;
// Shared with the paging code: `pages` grows here when a segment is made and shrinks in the
// segment's destructor.
shared_memory_usage shm_usage;

namespace {

// The room that place_attach keeps free between the end of an attach and the start of the stack
// above it.
constexpr size_t STACK_GAP = 4 * PAGE_SIZE;

int shm_new_segment(ipc_key key, u32 flags, int size)
{
    if (size < 1)
        return -EINVAL;
    // With pages of 4096 bytes, a size of 5000 takes 2 pages, while `status.size` still says 5000.
    size_t pages = divide_up<size_t>(size, PAGE_SIZE);
    if (shm_usage.pages + pages >= SHM_MAX_TOTAL_PAGES)
        return -ENOSPC;

    return shm_segments.add(key, flags, [&](shared_segment& segment) {
        // On failure the segment keeps its empty span, so its destructor takes nothing off the
        // usage counts.
        auto* table = static_cast<page_entry*>(vmalloc(pages * sizeof(page_entry)));
        if (!table)
            return false;
        segment.pages = {table, pages};
        // The words must be empty before anyone sees them: other contents would be taken for a
        // present page or a swap slot.
        std::ranges::fill(segment.pages, page_entry{});
        segment.status.size = size;
        segment.status.creator = current->pid;
        shm_usage.pages += pages;
        return true;
    });
}

void killseg_if_unused(shared_segment& segment)
{
    // Asks the chain and not `status.attaches`, whose narrow count could be 0 while areas remain.
    if ((segment.status.permission.mode & SHM_DEST) && segment.areas.empty())
        shm_segments.remove(segment);
}

void link_attach(shared_segment& segment, vm_area_struct& area)
{
    segment.areas.push_front(area);
    ++segment.status.attaches;
}

// This may remove the segment, so a caller without a `ref` must not touch it afterwards.
void unlink_attach(shared_segment& segment, vm_area_struct& area)
{
    area.share_link.unlink();
    --segment.status.attaches;
    killseg_if_unused(segment);
}

void note_use(shared_segment& segment, s32 shared_segment_status::* time)
{
    segment.status.*time = current_second();
    segment.status.last_user = current->pid;
}

void shm_open(vm_area_struct& area)
{
    shared_segment* segment = segment_of(area);
    if (!segment) {
        printk("shm_open: unused id=%d PANIC\n", swap_slot_of(area.private_word));
        return;
    }
    link_attach(*segment, area);
    note_use(*segment, &shared_segment_status::attach_time);
}

void shm_close(vm_area_struct& area)
{
    shared_segment* segment = segment_of(area);
    if (!segment) {
        printk("shm nono: killseg called on unused seg id=%d\n", swap_slot_of(area.private_word));
        return;
    }
    // The use is noted first, because unlink_attach may free the segment.
    note_use(*segment, &shared_segment_status::detach_time);
    unlink_attach(*segment, area);
}

// The address of this table is also the mark by which sys_shmdt knows a shared-memory area.
constexpr vm_area_ops shm_area_ops = {
    .open = shm_open,
    .close = shm_close,
    .nopage = shm_nopage,

    // A page that is unmapped stays with its segment, which swaps it when it is nobody's.
    .swapout = [](vm_area_struct&, page_frame&) { return 0; },
};

// Returns 0 when there is none.
address_t find_aligned_range(size_t length)
{
    address_t address = get_unmapped_area(0, length);
    // Each misaligned answer is rounded up and becomes the starting point of the next search. With
    // an alignment of 0x4000, an answer of 0x40001000 leads to a search from 0x40004000. A failed
    // search gives 0, which counts as aligned and ends the loop.
    while (!is_aligned(address, SHM_ALIGNMENT))
        address = get_unmapped_area(align_up(address, SHM_ALIGNMENT), length);
    return address;
}

// Settles `address` in place and returns 0 or an error. An address of 0 asks for any free range,
// so it cannot go with SHM_REMAP, which replaces what lies at a given place.
int place_attach(address_t& address, size_t length, u32 flags)
{
    if (address == 0) {
        if (flags & SHM_REMAP)
            return -EINVAL;
        address = find_aligned_range(length);
        if (address == 0)
            return -ENOMEM;
    } else if (flags & SHM_RND) {
        address = align_down(address, SHM_ALIGNMENT);
    } else if (!is_aligned(address, SHM_ALIGNMENT)) {
        return -EINVAL;
    }

    mm_struct& mm = *current->mm;
    // Written as a subtraction because `address + length` could wrap around; the first test keeps
    // the difference from doing so.
    if (address >= USER_SPACE_END || length > USER_SPACE_END - address)
        return -EINVAL;
    // Concerns only attaches that begin below the start of the stack. With that start at
    // 0xBFFF0000 and a gap of 0x4000, an attach may end at 0xBFFEC000 but no higher.
    if (address < mm.start_stack && address + length + STACK_GAP > mm.start_stack)
        return -EINVAL;
    return !(flags & SHM_REMAP) && find_overlapping_area(mm, address, address + length) ? -EINVAL
                                                                                        : 0;
}

// The area counts as an attach from the start: what it replaces may be the segment's last.
int shm_map_area(shared_segment& segment, owned_area area)
{
    link_attach(segment, *area);
    int error = do_munmap(area->start, area->size());
    // Tested after the unmapping, so that the areas being replaced no longer count against the
    // limit.
    if (!error && !within_address_limit(*area->mm, area->size()))
        error = -ENOMEM;
    if (error) {
        // The area goes away with this failure, so it must leave the segment's chain first. The
        // caller's `ref` keeps the segment if this was its last attach.
        unlink_attach(segment, *area);
        return error;
    }

    add_area(std::move(area));
    note_use(segment, &shared_segment_status::attach_time);
    return 0;
}

int set_locked(shared_segment& segment, bool locked)
{
    mode_t& mode = segment.status.permission.mode;
    if (!capable(capability::ipc_lock))
        return -EPERM;
    // Asking for the state that already holds is an error, so the exclusive or below always flips
    // the bit the right way. The bit makes the swap scan pass over the segment.
    if (bool(mode & SHM_LOCKED) == locked)
        return -EINVAL;
    mode ^= SHM_LOCKED;
    return 0;
}

int control_segment(int id, int command, user_ptr<void> buffer)
{
    shared_segment_status wanted;
    // The copy may sleep, so it comes before the lookup; nothing between the lookup and the change
    // of ownership then needs a test of `removed`.
    if (command == IPC_SET && user_read_value(wanted, buffer.as<shared_segment_status>()))
        return -EFAULT;

    error_or<ref<shared_segment>> segment = shm_segments.find(id);
    if (!segment)
        return segment.error();
    ipc_permission& permission = segment->status.permission;
    if ((command == IPC_SET || command == IPC_RMID) && !may_administer(permission))
        return -EPERM;

    switch (command) {
    case IPC_RMID:
        // With attaches left the segment stays in its slot, where their areas still find it, and
        // unlink_attach repeats the check at each detach.
        permission.mode |= SHM_DEST;
        killseg_if_unused(*segment);
        return 0;
    case IPC_SET:
        change_ownership(permission, wanted.permission);
        segment->status.change_time = current_second();
        return 0;
    case IPC_STAT:
        return shm_segments.copy_status(*segment, buffer);
    case SHM_LOCK:
    case SHM_UNLOCK:
        return set_locked(*segment, command == SHM_LOCK);
    default:
        return -EINVAL;
    }
}

int shm_proc_list(proc_read& read)
{
    constexpr const char* heading = "       key      shmid perms       size  cpid  lpid nattch   "
                                    "uid   gid  cuid  cgid      atime      dtime      ctime\n";
    return shm_segments.list(read, heading,
                             [](bounded_writer& out, const shared_segment_status& status) {
                                 out.print("%10d %5u %5u  %5d", status.size, status.creator,
                                           status.last_user, status.attaches);
                                 print_owners(out, status.permission);
                                 out.print("%10u %10u %10u\n", status.attach_time,
                                           status.detach_time, status.change_time);
                             });
}

} // namespace

shared_segment* segment_of(const vm_area_struct& area)
{
    // Takes the slot back out of the word that sys_shmat packed with make_swap_entry; an empty
    // slot gives null.
    return shm_segments.at(swap_slot_of(area.private_word));
}

BOOT_CODE void shm_segment_init()
{
    add_ipc_listing("sysvipc/shm", shm_proc_list);
}

long sys_shmget(ipc_key key, int size, u32 flags)
{
    // A size of 0 passes, since it suits any existing segment; shm_new_segment refuses it for a
    // new one.
    if (size < 0 || size > shmmax)
        return -EINVAL;

    auto suits = [&](const shared_segment& segment) {
        if (segment.status.permission.mode & SHM_DEST)
            return -EIDRM;
        // Compares bytes, not pages: a segment made with 5000 bytes refuses a request for 6000,
        // even where both round up to the same pages.
        return size > segment.status.size ? -EINVAL : 0;
    };
    semaphore_guard mapping{current->mm->mmap_sem};
    return shm_segments.get(key, flags, [&] { return shm_new_segment(key, flags, size); }, suits);
}

long sys_shmat(int id, address_t address, u32 flags, address_t& result)
{
    mm_struct& mm = *current->mm;
    semaphore_guard mapping{mm.mmap_sem};
    // Only the slot part of the identifier is used here. Whether the slot still holds the same
    // segment is tested further down, after the checks of address and permission.
    ref<shared_segment> segment{id < 0 ? nullptr : shm_segments.at(id % IPC_SLOTS)};
    if (!segment)
        return -EINVAL;

    size_t length = segment->pages.size() * PAGE_SIZE;
    if (int error = place_attach(address, length, flags))
        return error;
    bool writable = !(flags & SHM_RDONLY);
    if (int error = ipc_check_permission(segment->status.permission,
                                         writable ? IPC_READ | IPC_WRITE : IPC_READ))
        return error;
    if (shm_segments.id_of(*segment) != id)
        return -EIDRM;

    // A read-only attach also lacks AREA_MAYWRITE, so write access cannot be added to it later.
    constexpr u16 read_only = AREA_READ | AREA_EXEC | AREA_SHARED | AREA_MAYREAD | AREA_MAYEXEC |
                              AREA_MAYSHARE | AREA_SHM;
    owned_area area = make_area(mm, address, address + length,
                                writable ? read_only | AREA_WRITE | AREA_MAYWRITE : read_only);
    if (!area)
        return -ENOMEM;
    // Making the area may have slept, and the segment may have left the table meanwhile; a new
    // attach would then name a slot that is no longer its own.
    if (segment->removed)
        return -EIDRM;

    area->operations = &shm_area_ops;
    // Must be set before the area is mapped, because faults and the close operation find the
    // segment through this word.
    area->private_word = make_swap_entry(SHM_SWAP_AREA, segment->slot);
    result = address;
    return shm_map_area(*segment, std::move(area));
}

long sys_shmdt(address_t address)
{
    mm_struct& mm = *current->mm;
    semaphore_guard mapping{mm.mmap_sem};
    for (vm_area_struct& area : mm.areas.removable()) {
        // Start less offset is where the attach began, even for a remnant. If the first page of an
        // attach at 0x40000000 is unmapped, the rest starts at 0x40001000 with offset 0x1000 and
        // still matches. The loop goes on after a match to catch every piece.
        if (area.operations == &shm_area_ops && area.start - area.offset == address)
            do_munmap(area.start, area.size());
    }
    return 0;
}

long sys_shmctl(int id, int command, user_ptr<void> buffer)
{
    if (id < 0 || command < 0)
        return -EINVAL;

    switch (command) {
    case IPC_INFO:
        return shm_segments.copy_summary(shared_memory_limits{.max_size = shmmax}, buffer);
    case SHM_INFO:
        // The number of segments is filled in only when asked for; the other counts are kept up as
        // things happen.
        shm_usage.segments = shm_segments.count();
        return shm_segments.copy_summary(shared_memory_usage{shm_usage}, buffer);
    // As with SEM_STAT, `id` is a slot here, and success returns the identifier of the segment in
    // it.
    case SHM_STAT: {
        // A segment that the caller may not read looks like an empty slot.
        int result = shm_segments.copy_status_of_slot(id, buffer);
        return result == -EACCES ? -EINVAL : result;
    }
    default:
        return control_segment(id, command, buffer);
    }
}
