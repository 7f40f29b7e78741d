// The ioctl commands of block devices.
#pragma once

#include "lib/types.h"

namespace block_ioctl {
constexpr unsigned set_read_only = 0x2000125d;
constexpr unsigned get_read_only = 0x2000125e;
constexpr unsigned reread_partitions = 0x2000125f;
constexpr unsigned get_size = 0x20001260; // in 512-byte sectors
constexpr unsigned flush = 0x20001261;    // empties a RAM disk
constexpr unsigned set_read_ahead = 0x20001262;
constexpr unsigned get_read_ahead = 0x20001263;
constexpr unsigned get_sector_size = 0x20001268;
constexpr unsigned change_partition = 0x20001269;
} // namespace block_ioctl

enum class partition_operation : s32 { add = 1, remove = 2 };

struct partition_ioctl_args {
    partition_operation operation;
    u32 flags;
    s32 data_length;
    u32 data; // the address of a `partition_ioctl_record`
};
static_assert(sizeof(partition_ioctl_args) == 16);

struct partition_ioctl_record {
    s64 start; // in bytes, as is the length
    s64 length;
    s32 number;
    char device_name[64];
    char volume_name[64];
};
static_assert(sizeof(partition_ioctl_record) == 152);
