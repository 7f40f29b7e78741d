// The ioctl commands that all block drivers share.

#include "abi/block.h"
#include "cpu_board/user_access.h"
#include "disks.h"
#include "filesystems/block.h"
#include "memory/swap.h"
#include "vfs/buffer_flush.h"
#include "vfs/file.h"

namespace {

constexpr unsigned long MAX_READ_AHEAD = 255;

// `>>` binds tighter than `<`, so the unit number is what gets compared: with a shift of 6, minor
// 65 is unit 1 and needs `real_units` of at least 2.
bool has_unit(const gendisk& disk, dev_t device)
{
    return minor_of(device) >> disk.minor_shift < disk.real_units;
}

// Whether `device` is a whole unit, and one that can have a partition of that number.
bool can_hold(const gendisk& disk, dev_t device, s32 number)
{
    // Number 0 is the entry of the whole unit, so it is refused. The sign is tested before the
    // cast, which would turn a negative number into a huge one.
    return is_aligned(minor_of(device), 1U << disk.minor_shift) && number >= 1 &&
           static_cast<unsigned>(number) < disk.max_p;
}

// Extents are half open, so neighbours may touch: 0+100 and 100+50 do not overlap. The sums are
// made in 64 bits because a start and a count near INT32_MAX would overflow 32. An unused entry of
// {0, 0} overlaps nothing that starts at 0 or later.
bool overlap(disk_partition a, disk_partition b)
{
    return a.start < s64{b.start} + b.count && b.start < s64{a.start} + a.count;
}

// The driver's interrupt reads the entry to place the next transfer.
void set_partition(gendisk& disk, unsigned minor, disk_partition extent)
{
    // Held to the end of the function, so that an interrupt on this processor never sees the new
    // start with the old count.
    interrupt_guard masked;
    disk.partitions[minor] = extent;
    // Sizes are in KB, two sectors each, rounded down: 7 sectors give 3.
    if (disk.sizes)
        disk.sizes[minor] = extent.count / 2;
}

void flush_device(dev_t device)
{
    fsync_dev(device);
    invalidate_buffers(device);
}

int add_partition(dev_t device, const partition_ioctl_record& record)
{
    s64 start = record.start >> SECTOR_SHIFT;
    s64 count = record.length >> SECTOR_SHIFT;
    // Both values are checked in 64 bits, before they are narrowed to the 32-bit fields of an
    // entry.
    if (start < 0 || start > INT32_MAX || count < 0 || count > INT32_MAX)
        return -EINVAL;
    gendisk* disk = find_gendisk(major_of(device));
    if (!disk || !has_unit(*disk, device))
        return -ENXIO;
    if (!can_hold(*disk, device, record.number))
        return -EINVAL;

    const disk_partition* unit = disk->partitions + minor_of(device);
    disk_partition extent{static_cast<s32>(start), static_cast<s32>(count)};
    if (unit[record.number].count != 0)
        return -EBUSY;
    // Starts at 1 because entry 0 spans the whole unit and would clash with every partition.
    for (unsigned other = 1; other < disk->max_p; ++other) {
        if (overlap(unit[other], extent))
            return -EBUSY;
    }
    set_partition(*disk, minor_of(device) + record.number, extent);
    return 0;
}

int delete_partition(dev_t device, s32 number)
{
    gendisk* disk = find_gendisk(major_of(device));
    if (!disk)
        return -ENXIO;
    if (!can_hold(*disk, device, number))
        return -EINVAL;

    auto target = static_cast<dev_t>(device + number);
    // The unit is checked first, since it bounds the index into `partitions`.
    if (!has_unit(*disk, device) || disk->partitions[minor_of(target)].count == 0)
        return -ENXIO;
    if (get_super(target) || is_active_swap_device(target))
        return -EBUSY;

    // Must come before the entry is cleared: the driver places the delayed writes by it.
    flush_device(target);
    set_partition(*disk, minor_of(target), {});
    return 0;
}

int partition_ioctl(dev_t device, user_ptr<const partition_ioctl_args> user_args)
{
    partition_ioctl_args args;
    partition_ioctl_record record;
    if (int error = user_read_value(args, user_args))
        return error;
    bool adding = args.operation == partition_operation::add;
    // The length is compared as signed, so a negative one is refused too. A longer one passes, but
    // only the record's own size is read.
    if ((!adding && args.operation != partition_operation::remove) ||
        args.data_length < static_cast<s32>(sizeof record))
        return -EINVAL;
    if (int error = user_read_value(record, user_ptr<const partition_ioctl_record>{args.data}))
        return error;
    if (!capable(capability::sys_admin))
        return -EACCES;
    return adding ? add_partition(device, record) : delete_partition(device, record.number);
}

} // namespace

int blk_ioctl(dev_t device, unsigned command, unsigned long argument)
{
    // Most commands pass a pointer in `argument`; `set_read_ahead` passes the number itself.
    user_ptr<s32> word{argument};
    switch (command) {
    case block_ioctl::set_read_only: {
        if (!capable(capability::sys_admin))
            return -EACCES;
        s32 read_only;
        if (int error = user_read_value(read_only, word))
            return error;

        // Data that was accepted before could never be written afterwards.
        if (read_only)
            fsync_dev(device);
        set_device_ro(device, read_only != 0);
        return 0;
    }
    case block_ioctl::get_read_only:
        return user_write_value(is_read_only(device), word);

    case block_ioctl::flush:
        if (!capable(capability::sys_admin))
            return -EACCES;
        if (device == NO_DEVICE)
            return -EINVAL;
        flush_device(device);
        return 0;

    case block_ioctl::set_read_ahead:
        if (!capable(capability::sys_admin))
            return -EACCES;
        if (device == NO_DEVICE || argument > MAX_READ_AHEAD)
            return -EINVAL;
        // Kept per major, so this changes read-ahead for all devices of the driver, not just for
        // `device`.
        read_ahead[major_of(device)] = static_cast<int>(argument);
        return 0;

    case block_ioctl::get_read_ahead:
        return word ? user_write_value(read_ahead[major_of(device)], word) : -EINVAL;

    case block_ioctl::get_sector_size:
        return user_write_value(hardware_sector_size(device), word);

    case block_ioctl::change_partition:
        return partition_ioctl(device, user_ptr<const partition_ioctl_args>{argument});

    default:
        return -EINVAL;
    }
}
