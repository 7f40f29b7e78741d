// Partitioned disks.
#pragma once

#include "abi/types.h"
#include "lib/list.h"

class bounded_writer;

// In 512-byte sectors from the start of the unit. A minor whose count is 0 is unused.
struct disk_partition {
    s32 start;
    s32 count;
};

// As the start of a unit's first minor: do not look for a partition table this once.
constexpr s32 SKIP_PARTITION_SCAN = -1;

// One driver's disks. A unit's first minor is the whole disk; the others are its partitions.
struct gendisk {
    unsigned major = 0;
    const char* major_name = nullptr;
    unsigned minor_shift = 0; // a unit has 1 << minor_shift minors
    unsigned max_p = 0;       // how many of them are used
    unsigned max_units = 0;
    void (*init)(gendisk& disk) = nullptr; // called at boot, before the scan
    disk_partition* partitions = nullptr;  // by minor
    int* sizes = nullptr;                  // by minor, in KB; becomes the major's `blk_size`
    unsigned real_units = 0;
    void* driver_data = nullptr;
    chain_link link = {};
};

// Drivers add themselves, at the front.
extern chain<gendisk, &gendisk::link> gendisk_head;

// Reads one unit's partition table and publishes the sizes.
void resetup_one_dev(gendisk& disk, unsigned unit);

// The text lasts until the next call.
const char* partition_name(dev_t device);

unsigned hardware_sector_size(dev_t device);

void list_partitions(bounded_writer& out);
