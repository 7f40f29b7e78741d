// Mounting file systems and asking about them.
#pragma once

#include "lib/types.h"

// The flags and the data of a mount call count only with this in the upper half of the flags.
constexpr u32 MS_MAGIC = 0xC0ED0000;
constexpr u32 MS_MAGIC_MASK = 0xffff0000;

constexpr u32 MS_RDONLY = 0x1;
constexpr u32 MS_NOSUID = 0x2;
constexpr u32 MS_NODEV = 0x4;
constexpr u32 MS_NOEXEC = 0x8;
constexpr u32 MS_SYNCHRONOUS = 0x10;
constexpr u32 MS_REMOUNT = 0x20;
constexpr u32 MS_MANDLOCK = 0x40;
constexpr u32 MS_NOATIME = 0x400;
constexpr u32 MS_NODIRATIME = 0x800;

constexpr u32 UMOUNT_FORCE = 0x1;

struct fs_statistics {
    u32 type;
    u32 block_size;
    u32 fragment_size;
    u32 blocks;
    u32 free_blocks;
    u32 files;
    u32 free_files;
    u32 available_blocks;
    u32 id[2];
    u32 name_length;
    u32 spare[6];
};
static_assert(sizeof(fs_statistics) == 68);

struct device_fs_statistics {
    u32 free_blocks;
    u32 free_files;
    char name[6];
    char pack[6];
};
static_assert(sizeof(device_fs_statistics) == 20);

// Questions about the registered file-system types.
constexpr unsigned FS_TYPE_INDEX = 1;
constexpr unsigned FS_TYPE_NAME = 2;
constexpr unsigned FS_TYPE_COUNT = 3;
