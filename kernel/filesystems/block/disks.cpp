// The list of partitioned disks, their names, and the step of start-up that brings up all devices.

#include "disks.h"

#include "core/printk.h"
#include "filesystems/block_ramdisk.h"
#include "lib/format.h"
#include "major_rules.h"
#include "network/netdevice.h"
#include "ramdisk.h"
#include "request_queue.h"
#include "terminals/console.h"
#include "terminals/setup.h"

#include <algorithm>

constinit chain<gendisk, &gendisk::link> gendisk_head;

namespace {

constexpr unsigned LETTERS = 26;
constexpr unsigned UNITS_PER_HD_MAJOR = 2;
constexpr unsigned UNITS_PER_SD_MAJOR = 16;

// "partitions" takes no further line once it is this long.
constexpr size_t LONGEST_PARTITION_LIST = 4016;

char name_text[40];

void format_unit_name(const gendisk& disk, unsigned unit, bounded_writer& out)
{
    // Each further major in `HD_MAJORS` continues two letters on: unit 0 of the second one is
    // "hdc".
    if (auto hd = std::ranges::find(HD_MAJORS, disk.major); hd != std::end(HD_MAJORS))
        return out.print("hd%c", 'a' + (hd - HD_MAJORS) * UNITS_PER_HD_MAJOR + unit);

    if (disk.major >= FIRST_FURTHER_SD_MAJOR && disk.major <= LAST_FURTHER_SD_MAJOR) {
        // The majors after the first carry on its count of 16 units. Unit 10 of the first further
        // major becomes 26, which gives "sdaa"; unit 9 becomes 25 and takes the single letter 'z'
        // below.
        unit += (disk.major - FIRST_FURTHER_SD_MAJOR + 1) * UNITS_PER_SD_MAJOR;
        if (unit >= LETTERS)
            return out.print("sd%c%c", 'a' + unit / LETTERS - 1, 'a' + unit % LETTERS);
    }
    out.print("%s%c", disk.major_name, 'a' + unit);
}

void check_partition_table(gendisk& disk, unsigned first_minor)
{
    static bool announced;
    if (!std::exchange(announced, true))
        printk("Partition check:\n");

    s32& start = disk.partitions[first_minor].start;
    // A mark left in the whole unit's start asks for one scan to be skipped. It is reset here, so
    // that the entry is a real extent again and the next check does scan.
    if (start == SKIP_PARTITION_SCAN) {
        start = 0;
        return;
    }
    printk(" %s:", disk_name(disk, first_minor));
    scan_dos_partition_table(disk, first_minor);
}

BOOT_CODE void start_disk(gendisk& disk)
{
    blk_size[disk.major] = nullptr;
    // The tables are cleared before `init`, so whatever it enters in them survives. `real_units`
    // is read only after `init` has run.
    std::fill_n(disk.partitions, disk.max_units * disk.max_p, disk_partition{});
    std::fill_n(disk.sizes, disk.max_units * disk.max_p, 0);
    disk.init(disk);
    for (unsigned unit = 0; unit < disk.real_units; ++unit)
        resetup_one_dev(disk, unit);
}

} // namespace

gendisk* find_gendisk(unsigned major)
{
    for (gendisk& disk : gendisk_head) {
        if (disk.major == major)
            return &disk;
    }
    return nullptr;
}

const char* disk_name(const gendisk& disk, unsigned minor)
{
    bounded_writer out{name_text};
    format_unit_name(disk, minor >> disk.minor_shift, out);
    // The whole unit has remainder 0 and gets no number. With a shift of 6, minor 65 of the first
    // hd major is "hdb1".
    if (unsigned number = minor % (1U << disk.minor_shift))
        out.print("%d", number);
    return name_text;
}

const char* partition_name(dev_t device)
{
    if (const gendisk* disk = find_gendisk(major_of(device)))
        return disk_name(*disk, minor_of(device));
    bounded_writer{name_text}.print("[dev %s]", kdevname(device));
    return name_text;
}

unsigned hardware_sector_size(dev_t device)
{
    const unsigned* size = minor_entry(hardsect_size, device);
    return size ? *size : SECTOR_SIZE;
}

void resetup_one_dev(gendisk& disk, unsigned unit)
{
    unsigned first_minor = unit << disk.minor_shift;

    // The scan reads from minors whose sizes are not known yet.
    blk_size[disk.major] = nullptr;
    check_partition_table(disk, first_minor);
    // Without a size table, `blk_size` stays null for this major.
    if (!disk.sizes)
        return;

    for (unsigned minor = first_minor; minor < first_minor + disk.max_p; ++minor)
        disk.sizes[minor] = disk.partitions[minor].count >> 1;
    // Published only once this unit's sizes are filled in. The table serves the whole major, so
    // the other units are without sizes too while one is scanned.
    blk_size[disk.major] = disk.sizes;
}

void list_partitions(bounded_writer& out)
{
    out.append("major minor  #blocks  name\n\n");
    for (const gendisk& disk : gendisk_head) {
        for (unsigned minor = 0; minor < disk.real_units << disk.minor_shift; ++minor) {
            s32 sectors = disk.partitions[minor].count;
            // The length is tested before a line is added, so the last line may run past the
            // limit. Empty entries are left out.
            if (sectors != 0 && out.length() < LONGEST_PARTITION_LIST)
                out.print("%4d  %4d %10d %s\n", disk.major, minor,
                          disk.sizes ? disk.sizes[minor] : sectors >> 1, disk_name(disk, minor));
        }
    }
}

BOOT_CODE void start_devices()
{
    char_devices_setup();
    block_layer_setup();
    console_unimap_setup();
    // Comes before the disks are started, because their scans read from the devices and the
    // drivers' transfers go on from interrupts.
    enable_interrupts();
    net_device_layer_setup();
    for (gendisk& disk : gendisk_head)
        start_disk(disk);

    // Done last, since an image is read and written through the block devices started above. The
    // floppy path returns without loading unless its option is set and the root is a floppy.
    if (initrd_view.start && ramdisk_options.load_initrd)
        load_initrd_image();
    else
        load_floppy_image(0);
}
