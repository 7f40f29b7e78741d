// The RAM disks, and the read-only view of the image that the kernel carries.
//
// A disk owns its pages, and is to the caches above it a disk like any other: what is written stays
// until the flush ioctl, whatever becomes of the buffers.
//
// The disks are larger than memory, so the page for a block is found while its writer can still be
// refused. What cannot be refused (metadata, stores to a mapping, swap) gets its page just before
// the write is queued, since the request function cannot sleep. If there is none, it stays dirty.

#include "ramdisk.h"

#include "abi/block.h"
#include "core/printk.h"
#include "cpu_board/user_access.h"
#include "filesystems/block.h"
#include "filesystems/block_ramdisk.h"
#include "memory/page_alloc.h"
#include "sparse_store.h"
#include "vfs/file.h"

#include <algorithm>

ramdisk_settings ramdisk_options;
carried_image initrd_view;

namespace {

sparse_store stores[RAMDISK_COUNT];

// What the block layer is told. Every minor has an entry, since any of them can be asked about.
constexpr unsigned MINOR_COUNT = 256;
int kilobytes[MINOR_COUNT];
unsigned block_sizes[MINOR_COUNT];
unsigned sector_sizes[MINOR_COUNT];

// Null unless the unit exists and has all of those sectors.
sparse_store* store_holding(dev_t device, u32 sector, u32 count)
{
    u32 sectors = ramdisk_length() / SECTOR_SIZE;
    bool exists =
        minor_of(device) < RAMDISK_COUNT && sector <= sectors && count <= sectors - sector;
    return exists ? &stores[minor_of(device)] : nullptr;
}

int ramdisk_make_room(dev_t device, u32 sector, std::span<const u8> bytes, room_for use)
{
    // A write to nowhere needs no room; it fails when its turn comes.
    sparse_store* store = store_holding(device, sector, bytes.size() / SECTOR_SIZE);
    return store ? store->reserve(sector * SECTOR_SIZE, bytes, use) : 0;
}

bool transfer_first_buffer(io_request& request)
{
    sparse_store* store =
        store_holding(request.device, request.sector, request.current_sector_count);
    if (!store)
        return false;

    u32 offset = request.sector * SECTOR_SIZE;
    std::span bytes{request.buffer, request.current_sector_count * SECTOR_SIZE};
    switch (request.command) {
    case block_command::read:
        store->read(offset, bytes);
        break;
    case block_command::write:
        store->write(offset, bytes);
        break;
    default:
        printk("<6>RAMDISK: bad command: %d\n", std::to_underlying(request.command));
        return false;
    }
    request.advance();
    return true;
}

void ramdisk_request()
{
    while (io_request* request = blk_dev[RAMDISK_MAJOR].current_request()) {
        if (major_of(request->device) != RAMDISK_MAJOR)
            panic("ramdisk: request list destroyed");
        if (request->first && !request->first->locked)
            panic("ramdisk: block not locked");
        if (!end_that_request_first(*request, transfer_first_buffer(*request), "ramdisk"))
            end_that_request_last(*request);
    }
}

int ramdisk_ioctl(inode& node, open_file&, unsigned command, unsigned long argument)
{
    dev_t device = node.special_device;
    switch (command) {
    case block_ioctl::set_read_only:
    case block_ioctl::get_read_only:
    case block_ioctl::get_sector_size:
        return blk_ioctl(device, command, argument);

    case block_ioctl::get_size:
        if (!argument)
            return -EINVAL;
        return user_write_value(ramdisk_length() / SECTOR_SIZE, user_ptr<u32>{argument});

    case block_ioctl::flush:
        if (!capable(capability::sys_admin))
            return -EACCES;
        invalidate_buffers(device);
        stores[minor_of(device)].clear();
        return 0;

    default:
        return -EINVAL;
    }
}

long initrd_image_read(open_file&, user_ptr<char> destination, size_t count, s64& position)
{
    size_t size = initrd_view.end - initrd_view.start;
    if (static_cast<u64>(position) >= size)
        return 0;

    auto offset = static_cast<size_t>(position);
    count = std::min(count, size - offset);
    if (user_copy_out(destination, pointer_to(initrd_view.start + offset), count))
        return -EFAULT;
    position += count;
    return static_cast<long>(count);
}

// The image can be read once: its memory goes with the last close.
int initrd_image_release(inode&, open_file*)
{
    if (--initrd_view.open_count != 0)
        return 0;
    for (address_t page = initrd_view.start; page < initrd_view.end; page += PAGE_SIZE)
        free_pages(page, 0);
    initrd_view.start = 0;
    return 0;
}

constinit const open_file_operations initrd_operations = {
    .read = initrd_image_read,
    .release = initrd_image_release,
};

int ramdisk_open(inode& node, open_file& file)
{
    unsigned minor = minor_of(node.special_device);
    if (minor != INITRD_MINOR)
        return minor < RAMDISK_COUNT ? 0 : -ENXIO;
    if (!initrd_view.start)
        return -ENODEV;
    file.operations = &initrd_operations;
    ++initrd_view.open_count;
    return 0;
}

// A mount that failed on the image closes it through here.
int ramdisk_release(inode& node, open_file* file)
{
    return minor_of(node.special_device) == INITRD_MINOR ? initrd_image_release(node, file) : 0;
}

constinit const open_file_operations ramdisk_operations = {
    .read = block_read,
    .write = block_write,
    .ioctl = ramdisk_ioctl,
    .open = ramdisk_open,
    .release = ramdisk_release,
    .fsync = block_fsync,
};

} // namespace

u32 ramdisk_length()
{
    return ramdisk_options.kilobytes * KB;
}

BOOT_CODE void ramdisk_setup()
{
    if (register_blkdev(RAMDISK_MAJOR, "ramdisk", ramdisk_operations) != 0) {
        printk("RAMDISK: Could not get major %d", RAMDISK_MAJOR);
        return;
    }
    blk_dev[RAMDISK_MAJOR].request_function = ramdisk_request;
    blk_dev[RAMDISK_MAJOR].make_room = ramdisk_make_room;

    std::fill_n(kilobytes, RAMDISK_COUNT, ramdisk_length() / KB);
    std::fill_n(block_sizes, RAMDISK_COUNT, DEFAULT_BLOCK_SIZE);
    std::fill_n(sector_sizes, RAMDISK_COUNT, SECTOR_SIZE);
    blk_size[RAMDISK_MAJOR] = kilobytes;
    blksize_size[RAMDISK_MAJOR] = block_sizes;
    hardsect_size[RAMDISK_MAJOR] = sector_sizes;

    printk("RAM disk driver initialized:  %d RAM disks of %dK size\n", RAMDISK_COUNT,
           ramdisk_options.kilobytes);
}
