// What the files that deal with partitioned disks share.
#pragma once

#include "filesystems/block_disk.h"

// Null when no driver has listed disks under that major.
gendisk* find_gendisk(unsigned major);

// As "hda1". The text lasts until the next call of this or of `partition_name`.
const char* disk_name(const gendisk& disk, unsigned minor);

// Fills in the partitions of the unit that starts at `first_minor`, and ends the log's line.
void scan_dos_partition_table(gendisk& disk, unsigned first_minor);
