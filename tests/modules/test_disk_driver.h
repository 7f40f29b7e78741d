// The driver of the simulator's disk: one partitioned unit, one request at a time, finished in the
// interrupt handler. For the modules test_disk and early_disk.
#pragma once

#include "abi/block.h"
#include "cpu_board/io.h"
#include "cpu_board/irq.h"
#include "cpu_board/user_access.h"
#include "filesystems/block.h"
#include "filesystems/block_disk.h"
#include "support/test_disk.h"
#include "vfs/buffer_flush.h"
#include "vfs/file.h"

#include <string.h>

namespace test_disk {

namespace hardware {
// Runs a single disk through word registers and one uncached data window that both directions
// share. `attach` hooks `serve_requests` into the block layer's queue; that function starts the
// request at the front and sets `busy`, and `handle_interrupt` completes it buffer by buffer,
// clears `busy` and calls `serve_requests` for the next. The partition table turns a minor's
// sectors into disk sectors, and `rescan` rebuilds it for the ioctl and after a medium change.
constexpr unsigned interrupt_line = 16;
constexpr address_t window = 0x0d020000;
constexpr device_register<u32> capacity{0x0d000000};
constexpr device_register<u32> first_sector{0x0d000004};
constexpr device_register<u32> sector_count{0x0d000008};
constexpr device_register<u32> command{0x0d00000c};
constexpr device_register<u32> status{0x0d000010};
constexpr device_register<u32> transferred{0x0d000014};

constexpr u32 read = 1, write = 2;
// Bits of `status`, written back once handled: the interrupt handler writes `done` and `error`,
// `check_media_change` writes `medium_changed` alone.
constexpr u32 done = 2, error = 4, medium_changed = 8;
} // namespace hardware

constexpr const char* name = "hd";
constexpr unsigned minor_count = 256;
// The low 6 bits of a minor pick the partition, so the unit owns minors 0 to 63, and minor 0 is
// the whole disk.
constexpr unsigned minor_shift = 6;
constexpr int sectors_read_ahead = 8;

inline disk_partition partitions[minor_count];
inline int sizes[minor_count];
inline unsigned block_sizes[minor_count];
inline request_log log;
inline bool busy;

inline void measure_disk(gendisk&)
{
    // Entry 0 spans the whole disk, from sector 0 for the full capacity. While its count is 0,
    // `serve_requests` refuses every transfer on minor 0.
    partitions[0] = {0, static_cast<s32>(hardware::capacity.read())};
}

inline constinit gendisk disk = {
    .major = major,
    .major_name = name,
    .minor_shift = minor_shift,
    .max_p = 1 << minor_shift,
    .max_units = 1,
    .init = measure_disk,
    .partitions = partitions,
    .sizes = sizes,
    .real_units = 1,
};

inline u8* window()
{
    return pointer_to<u8>(uncached_address(hardware::window));
}

// Tells whether the request has a further buffer.
inline bool finish_buffer(io_request& request, bool sound)
{
    if (sound)
        request.advance();
    if (end_that_request_first(request, sound, name))
        return true;
    // The request is over here, so a caller that gets false must not touch it again.
    end_that_request_last(request);
    return false;
}

inline void start_transfer(const io_request& request, u32 sector)
{
    bool writing = request.command == block_command::write;
    u8* at = window();
    // Only a write copies anything. Its buffers are packed back to back in the window, and all of
    // them must be there before the command is written.
    for (buffer_head* buffer = request.first; writing && buffer; buffer = buffer->request_next) {
        memcpy(at, buffer->data, buffer->size);
        at += buffer->size;
    }
    if (log.count < request_log::capacity)
        log.requests[log.count] = {writing, sector, request.sector_count};
    // Counts on when the log is full, so the reader can tell how many requests went unrecorded.
    ++log.count;

    // The sector and the count go first, because writing `command` starts the transfer.
    hardware::first_sector.write(sector);
    hardware::sector_count.write(request.sector_count);
    hardware::command.write(writing ? hardware::write : hardware::read);
    busy = true;
}

inline void serve_requests()
{
    // A started transfer sets `busy` and ends the loop. It goes round again only after a refusal,
    // to look at whatever is then at the front of the queue.
    while (io_request* request = busy ? nullptr : blk_dev[disk.major].current_request()) {
        // Sectors in a request count from the partition's start. In a partition of 100 sectors, 8
        // sectors at 92 just fit and 8 at 96 are refused. The sum is taken in 64 bits so that a
        // huge sector cannot wrap past the check.
        disk_partition partition = partitions[minor_of(request->device)];
        if (u64{request->sector} + request->sector_count <= static_cast<u32>(partition.count))
            start_transfer(*request, partition.start + request->sector);
        else
            finish_buffer(*request, false);
    }
}

// After an error, what is left of the request stays at the front and is started again.
inline void handle_interrupt(unsigned, void*, entry_frame&)
{
    interrupt_guard masked;
    if (!(hardware::status.read() & hardware::done))
        return;
    // Acknowledged before `serve_requests` can start another transfer, whose own `done` would
    // otherwise be wiped out.
    hardware::status.write(hardware::done | hardware::error);
    busy = false;

    io_request& request = *blk_dev[disk.major].current_request();
    const u8* at = window();
    // `transferred` counts sectors. With 5 moved for three buffers of 2 sectors, the first two end
    // at 2 and 4 and are sound; the third would end at 6 and fails.
    const u8* end = at + hardware::transferred.read() * SECTOR_SIZE;
    for (bool more = true; more;) {
        // Taken before `finish_buffer`, which moves the request on to its next buffer.
        size_t bytes = request.current_sector_count * SECTOR_SIZE;
        bool sound = at + bytes <= end;
        if (sound && request.command == block_command::read)
            memcpy(request.buffer, at, bytes);
        at += bytes;
        // `finish_buffer` comes first in the condition so that a failed buffer is also completed,
        // before `sound` stops the loop.
        more = finish_buffer(request, sound) && sound;
    }
    serve_requests();
}

inline int rescan(dev_t)
{
    // The old count tells which minors existed, so each one's buffers are invalidated before its
    // entry is cleared.
    for (unsigned minor = 0; minor < disk.max_p; ++minor) {
        if (partitions[minor].count != 0)
            invalidate_buffers(make_device(disk.major, minor));
        partitions[minor] = {};
    }
    // The loop has cleared entry 0 too. It must be back before the partition scan, which reads the
    // disk through minor 0.
    measure_disk(disk);
    resetup_one_dev(disk, 0);
    return 0;
}

inline int check_media_change(dev_t)
{
    if (!(hardware::status.read() & hardware::medium_changed))
        return 0;
    // Clearing the bit makes each change reported once.
    hardware::status.write(hardware::medium_changed);
    return 1;
}

inline int open(inode& node, open_file&)
{
    // Must precede the count test, since a changed medium replaces the partition table.
    check_disk_change(node.special_device);
    return partitions[minor_of(node.special_device)].count != 0 ? 0 : -ENXIO;
}

inline int ioctl(inode& node, open_file&, unsigned command, unsigned long argument)
{
    dev_t device = node.special_device;
    switch (command) {
    case block_ioctl::get_size:
        return user_write_value(partitions[minor_of(device)].count, user_ptr<s32>{argument});
    case block_ioctl::reread_partitions:
        // Dirty buffers are written out before `rescan` invalidates the partitions' buffers.
        fsync_dev(NO_DEVICE);
        return rescan(device);
    case take_log: {
        int error = user_write_value(log, user_ptr<request_log>{argument});
        // Starts a new log whether or not the copy succeeded; old entries stay until they are
        // overwritten.
        log.count = 0;
        return error;
    }
    default:
        return blk_ioctl(device, command, argument);
    }
}

inline constinit open_file_operations operations = {
    .read = block_read,
    .write = block_write,
    .ioctl = ioctl,
    .open = open,
    .fsync = block_fsync,
    .check_media_change = check_media_change,
    .revalidate = rescan,
};

// Everything but the partition scan.
inline int attach()
{
    // A capacity of 0 means there is no disk.
    if (hardware::capacity.read() == 0)
        return -ENODEV;
    if (int error = register_blkdev(disk.major, name, operations))
        return error;
    if (int error = request_irq(hardware::interrupt_line, handle_interrupt, 0, name, nullptr)) {
        unregister_blkdev(disk.major, name);
        return error;
    }
    // Set only once the interrupt line is held, since a transfer finishes nowhere but in the
    // handler.
    blk_dev[disk.major].request_function = serve_requests;
    blksize_size[disk.major] = block_sizes;
    read_ahead[disk.major] = sectors_read_ahead;
    gendisk_head.push_front(disk);
    return 0;
}

} // namespace test_disk
