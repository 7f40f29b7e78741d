// Taking a device or a file into use as swap space.

#include "abi/mman.h"
#include "abi/swap_header.h"
#include "core/printk.h"
#include "filesystems/block.h"
#include "memory/page_cache.h"
#include "memory/syscalls.h"
#include "memory/vmalloc.h"
#include "swap_areas.h"
#include "swap_cache.h"
#include "vfs/devices.h"
#include "vfs/file.h"
#include "vfs/path.h"

#include <algorithm>
#include <string_view>

namespace {

// As many as an entry can name, and what the size of a device is taken to be if nobody knows it.
constexpr unsigned MAX_SLOTS = 0x1fffe;

// Areas that are given no priority get ever lower ones.
int lowest_priority;

// The area is marked in use before it is returned, since the setup that follows can sleep and
// another call must not get the same one.
swap_area* claim_swap_area()
{
    for (swap_area& area : swap_areas) {
        if (!area.in_use) {
            area.in_use = true;
            area.max = 1;
            swap_area_count = std::max(swap_area_count, area.number() + 1);
            return &area;
        }
    }
    return nullptr;
}

// Every slot starts free except slot 0, which holds the header and must never be handed out. At
// least one slot is allocated, so that map[0] exists even for a size of 0.
int allocate_map(swap_area& area, unsigned slots)
{
    area.max = std::max(slots, 1U);
    area.map = static_cast<u16*>(vmalloc(area.max * sizeof *area.map));
    if (!area.map)
        return -ENOMEM;
    std::fill_n(area.map, area.max, slot_state::free);
    area.map[0] = slot_state::bad;
    return 0;
}

int map_from_bitmap(swap_area& area, const u8* bitmap)
{
    // A set bit means a usable slot, lowest bit first: slot 10 is bit 2 of byte 1.
    auto usable = [&](unsigned slot) {
        return bitmap[slot / BITS_PER_BYTE] >> slot % BITS_PER_BYTE & 1;
    };
    // The bitmap ends where the signature starts, which bounds the slot count. Unusable slots at
    // the end are cut off: if slot 9 is the last usable one, area.max becomes 10. With none
    // usable, one slot remains and start_swapping refuses the area as empty.
    unsigned slots = SWAP_SIGNATURE_OFFSET * BITS_PER_BYTE;
    while (slots > 1 && !usable(slots - 1))
        --slots;

    if (int error = allocate_map(area, slots))
        return error;
    for (unsigned slot = 1; slot < slots; ++slot)
        if (!usable(slot))
            area.map[slot] = slot_state::bad;
    return 0;
}

int map_from_bad_list(swap_area& area, const swap_header& header)
{
    if (header.version != SWAP_HEADER_VERSION) {
        printk("<4>Unable to handle swap header version %d\n", static_cast<int>(header.version));
        return -EINVAL;
    }
    if (header.bad_slot_count > MAX_BAD_SWAP_SLOTS)
        return -EINVAL;

    if (int error = allocate_map(area, std::min(header.last_page, MAX_SLOTS)))
        return error;
    // Duplicates do no harm, as start_swapping counts the free slots in the map instead of
    // subtracting the length of this list.
    for (u32 slot : std::span{header.bad_slots, header.bad_slot_count}) {
        if (slot == 0 || slot >= area.max)
            return -EINVAL;
        area.map[slot] = slot_state::bad;
    }
    return 0;
}

int read_header(swap_area& area)
{
    ref<page_frame> page = allocate_page(ALLOC_USER);
    if (!page) {
        printk("Unable to start swapping: out of memory :-)\n");
        return -ENOMEM;
    }
    lock_page_wait(*page);
    if (int error =
            swap_io_uncached(swap_direction::read, make_swap_entry(area.number(), 0), *page))
        return error;

    const auto& header = *pointer_to<swap_header>(page->address());
    std::string_view signature{header.signature, SWAP_SIGNATURE_LENGTH};
    if (signature == OLD_SWAP_SIGNATURE)
        return map_from_bitmap(area, page->data());
    if (signature == NEW_SWAP_SIGNATURE)
        return map_from_bad_list(area, header);
    printk("Unable to find swap-space signature\n");
    return -EINVAL;
}

// For an area whose device or file is open and has room for `capacity` slots.
int start_swapping(swap_area& area, unsigned capacity)
{
    if (int error = read_header(area))
        return error;
    if (area.max > capacity) {
        printk("<4>Swap area shorter than signature indicates\n");
        return -EINVAL;
    }
    area.pages = std::count(area.map, area.map + area.max, slot_state::free);
    if (area.pages == 0) {
        printk("<4>Empty swap-file\n");
        return -EINVAL;
    }

    area.lowest = 1;
    area.highest = area.max - 1;
    add_free_swap_slots(area.pages);
    printk("<6>Adding Swap: %luk swap-space (priority %d)\n", area.pages * (PAGE_SIZE / KB),
           area.priority);
    // This comes last because the area must be complete before slots are taken from it, and
    // because no error can follow that would call for deactivating it.
    activate_swap_area(area);
    return 0;
}

int swap_to_device(swap_area& area, inode& node)
{
    dev_t device = node.special_device;
    if (device == NO_DEVICE)
        return -ENODEV;
    open_file file{.dentry = ref{area.file}, .mode = file_mode::read | file_mode::write};
    if (int error = blkdev_open(node, file))
        return error;

    // Changing the block size would take a mounted file system's buffers from under it.
    if (get_super(device) || is_active_swap_device(device)) {
        // area.device is still unset here, so discard_swap_area will not release the device.
        // Errors after the assignment leave the release to it.
        blkdev_release(node);
        return -EBUSY;
    }
    area.device = device;

    // A missing entry means that the size is unknown, which is accepted; an entry of 0 is refused.
    // With 4 KB pages, 4096 kilobytes give room for 1024 slots.
    const int* kilobytes = minor_entry(blk_size, device);
    if (kilobytes && *kilobytes == 0)
        return -ENODEV;
    const unsigned* block_size = minor_entry(blksize_size, device);
    unsigned old_block_size = block_size && *block_size ? *block_size : DEFAULT_BLOCK_SIZE;

    set_blocksize(device, PAGE_SIZE);
    int error = start_swapping(area, kilobytes ? *kilobytes / (PAGE_SIZE / KB) : MAX_SLOTS);
    if (error)
        set_blocksize(device, old_block_size);
    return error;
}

int swap_to_file(swap_area& area, inode& node)
{
    // Inodes are compared, so a second hard link to a file is caught too, as is a file whose own
    // swapon is still under way.
    for (const swap_area& other : swap_areas)
        if (&other != &area && other.file && other.file->inode.get() == &node)
            return -EBUSY;

    // Swapping goes past the page cache, whose dirty data would later land on top of its pages.
    if (int error = sync_inode_page_buffers(node, 0, node.size))
        return error;
    return start_swapping(area, node.size / PAGE_SIZE);
}

int set_up_swap_area(swap_area& area, user_ptr<const char> path)
{
    error_or<ref<dentry>> found = namei(path);
    if (!found)
        return found.error();
    area.file = found.take();

    inode& node = *area.file->inode;
    if (node.is_block_device())
        return swap_to_device(area, node);
    return node.is_regular() ? swap_to_file(area, node) : -EINVAL;
}

} // namespace

void discard_swap_area(swap_area& area)
{
    // This serves a swapon that failed at any stage as well as swapoff: vfree ignores a null map,
    // and a device is recorded only once it is open. Clearing the area first lets it be claimed
    // again; the rest works on the local copy, whose file still leads to the inode for
    // blkdev_release.
    swap_area old = std::exchange(area, {});
    vfree(old.map);
    if (old.device)
        blkdev_release(*old.file->inode);
}

long sys_swapon(user_ptr<const char> path, unsigned flags)
{
    swap_area* area = capable(capability::sys_admin) ? claim_swap_area() : nullptr;
    if (!area)
        return -EPERM;

    bool preferred = flags & SWAP_FLAG_PREFER;
    // Automatic priorities run -1, -2 and so on. A failed call gives its step back below.
    area->priority = preferred ? static_cast<int>(flags & SWAP_PRIORITY_MASK) : --lowest_priority;
    int error = set_up_swap_area(*area, path);
    if (error) {
        discard_swap_area(*area);
        if (!preferred)
            ++lowest_priority;
    }
    return error;
}
