// The simulator's disk, for linking into the kernel so that start-up finds it:
//
//     @builtin early_disk --wrap=_Z13start_devicesv
//
// It is /dev/hda, unless the root device is a floppy. Then it is a stack of floppies, and each open
// finds the next one in the drive.

#include "test_disk_driver.h"
#include "vfs/mount.h"

void real_start_devices() asm("__real__Z13start_devicesv");
void start_devices_with_disk() asm("__wrap__Z13start_devicesv");

namespace {

constexpr unsigned floppy_major = 2;
constexpr s32 floppy_sectors = 2880;

s32 floppies_used;

void measure_floppy(gendisk& disk)
{
    disk.partitions[0] = {SKIP_PARTITION_SCAN, floppy_sectors};
}

int open_floppy(inode&, open_file&)
{
    test_disk::partitions[0].start = floppies_used++ * floppy_sectors;
    return 0;
}

} // namespace

void start_devices_with_disk()
{
    if (major_of(ROOT_DEV) == floppy_major) {
        test_disk::disk.major = floppy_major;
        test_disk::disk.init = measure_floppy;
        test_disk::operations.open = open_floppy;
    }
    test_disk::attach();
    real_start_devices();
}
