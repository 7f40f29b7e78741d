// File types, permission bits and the records that report a file's attributes.
#pragma once

#include "abi/types.h"

// Splits a mode into a file type in the top four of 16 bits and twelve permission bits, and fixes
// two layouts that report it with a file's other attributes. The type is a number, not a set of
// flags: S_IFBLK, 0x6000, contains the bits of S_IFCHR and S_IFDIR, so a test must mask with
// S_IFMT and compare for equality.
constexpr mode_t S_IFMT = 0xf000;
constexpr mode_t S_IFIFO = 0x1000;
constexpr mode_t S_IFCHR = 0x2000;
constexpr mode_t S_IFDIR = 0x4000;
constexpr mode_t S_IFBLK = 0x6000;
constexpr mode_t S_IFREG = 0x8000;
constexpr mode_t S_IFLNK = 0xa000;
constexpr mode_t S_IFSOCK = 0xc000;

constexpr mode_t S_ISUID = 04000;
constexpr mode_t S_ISGID = 02000;
constexpr mode_t S_ISVTX = 01000; // sticky
constexpr mode_t S_IRUSR = 0400;
constexpr mode_t S_IWUSR = 0200;
constexpr mode_t S_IXUSR = 0100;
constexpr mode_t S_IRGRP = 040;
constexpr mode_t S_IWGRP = 020;
constexpr mode_t S_IXGRP = 010;
constexpr mode_t S_IROTH = 04;
constexpr mode_t S_IWOTH = 02;
constexpr mode_t S_IXOTH = 01;

constexpr mode_t S_ACCESS_BITS = 0777;
// This is 07777, which shares no bit with S_IFMT: mode 0x81a4 splits into S_IFREG and 0644.
constexpr mode_t S_PERMISSION_BITS = S_ISUID | S_ISGID | S_ISVTX | S_ACCESS_BITS;

struct stat_record {
    u32 device;
    u32 reserved1[3];
    u32 inode_number;
    mode_t mode;
    u32 link_count;
    uid_t uid;
    gid_t gid;
    u32 special_device;
    u32 reserved2[2];
    s32 size;
    u32 reserved3;
    s32 access_time;
    u32 reserved4;
    s32 modification_time;
    u32 reserved5;
    s32 change_time;
    u32 reserved6;
    u32 block_size;
    u32 blocks; // of 512 bytes
    char type_name[16];
    u32 reserved7[8];
    u32 flags;
    u32 generation;
};
static_assert(sizeof(stat_record) == 144);

// The common fields sit at other offsets than in `stat_record`, `size` at 28 and not 48, so one
// record cannot be copied over the other.
struct old_stat_record {
    u32 device;
    u32 inode_number;
    mode_t mode;
    u32 link_count;
    uid_t uid;
    gid_t gid;
    u32 special_device;
    s32 size;
    s32 access_time;
    u32 reserved1;
    s32 modification_time;
    u32 reserved2;
    s32 change_time;
    u32 reserved3;
    u32 block_size;
    u32 blocks;
    u32 flags;
    u32 generation;
};
static_assert(sizeof(old_stat_record) == 72);

// What `utime` sets.
struct file_times {
    s32 access_time;
    s32 modification_time;
};
static_assert(sizeof(file_times) == 8);
