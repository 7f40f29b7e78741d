// What ext2 looks like on the disk. Numbers are little-endian, as the processor's are.
//
// The disk is cut into groups. Each has a bitmap of its blocks, a bitmap of its inodes and a table
// of those inodes, and may start with a copy of the superblock and of all group records.
#pragma once

#include "lib/types.h"

#include <bit>
#include <string_view>

static_assert(std::endian::native == std::endian::little);

constexpr u16 EXT2_MAGIC = 0xEF53;
constexpr u32 EXT2_MIN_BLOCK_SIZE = 1024;
constexpr u32 EXT2_MAX_BLOCK_SIZE = 4096;
constexpr u32 EXT2_MAX_NAME = 255;
constexpr u32 EXT2_MAX_LINKS = 32000;

namespace ext2_revision {
constexpr u32 fixed = 0;
constexpr u32 dynamic = 1; // has features, an inode size and a first ordinary inode
} // namespace ext2_revision

namespace ext2_state {
constexpr u16 valid = 0x1; // cleanly unmounted
constexpr u16 has_errors = 0x2;
} // namespace ext2_state

enum class ext2_behaviour : u16 { carry_on = 1, remount_read_only = 2, panic = 3 };

// A kernel may ignore a compatible feature, but must know an incompatible one to mount at all and a
// read-only-compatible one to write.
namespace ext2_compatible {
constexpr u32 directory_preallocation = 0x1;
} // namespace ext2_compatible

namespace ext2_incompatible {
constexpr u32 file_types = 0x2;
constexpr u32 known = file_types;
} // namespace ext2_incompatible

namespace ext2_read_only_compatible {
constexpr u32 sparse_copies = 0x1;
constexpr u32 known = 0x7;
} // namespace ext2_read_only_compatible

// The reserved inodes that can be read.
namespace ext2_inode_number {
constexpr u32 root = 2;
constexpr u32 access_index = 3;
constexpr u32 access_data = 4;
constexpr u32 first_ordinary = 11; // in the fixed revision
} // namespace ext2_inode_number

struct ext2_disk_super {
    u32 inode_count;
    u32 block_count;
    u32 reserved_blocks;
    u32 free_blocks;
    u32 free_inodes;
    u32 first_data_block;
    u32 block_size_shift; // this and the next: of 1 KB
    u32 fragment_size_shift;
    u32 blocks_per_group;
    u32 fragments_per_group;
    u32 inodes_per_group;
    u32 mount_time;
    u32 write_time;
    u16 mount_count;
    s16 max_mount_count; // negative for no limit
    u16 magic;
    u16 state;
    ext2_behaviour error_behaviour;
    u16 minor_revision;
    u32 check_time;
    u32 check_interval;
    u32 creator;
    u32 revision;
    u16 reserved_uid;
    u16 reserved_gid;
    u32 first_ordinary_inode;
    u16 inode_size;
    u16 group_of_copy;
    u32 compatible_features;
    u32 incompatible_features;
    u32 read_only_compatible_features;
    u8 identifier[16];
    char volume_name[16];
    char last_mounted_on[64];
    u32 unused1;
    u8 file_preallocation; // this and the next: blocks allocated at a time
    u8 directory_preallocation;
    u8 unused2[818];
};
static_assert(sizeof(ext2_disk_super) == 1024);
static_assert(offsetof(ext2_disk_super, file_preallocation) == 204);

struct ext2_group_record {
    u32 block_bitmap;
    u32 inode_bitmap;
    u32 inode_table;
    u16 free_blocks;
    u16 free_inodes;
    u16 directories;
    u8 unused[14];
};
static_assert(sizeof(ext2_group_record) == 32);

// An inode's slots name its first blocks, and then the roots of trees one, two and three deep.
constexpr u32 EXT2_DIRECT_SLOTS = 12;
constexpr u32 EXT2_MAX_DEPTH = 3;
constexpr u32 EXT2_SLOTS = EXT2_DIRECT_SLOTS + EXT2_MAX_DEPTH;

constexpr u32 ext2_tree_slot(u32 depth)
{
    return EXT2_DIRECT_SLOTS + depth - 1;
}

struct ext2_disk_inode {
    u16 mode;
    u16 uid;
    u32 size;
    u32 access_time;
    u32 change_time;
    u32 modification_time;
    u32 deletion_time;
    u16 gid;
    u16 link_count;
    u32 sectors; // of data and indirect blocks
    u32 flags;
    u32 unused1;
    u32 slots[EXT2_SLOTS]; // or a device number, or the text of a short link
    u32 generation;
    u32 file_access_block;
    u32 size_high; // of a directory, its access-control block
    u32 fragment_address;
    u8 fragment_number;
    u8 fragment_size;
    u8 unused2[10];
};
static_assert(sizeof(ext2_disk_inode) == 128);

enum class ext2_file_type : u8 {
    unknown = 0,
    regular = 1,
    directory = 2,
    char_device = 3,
    block_device = 4,
    fifo = 5,
    symlink = 7,
};

// Records lie end to end, and fill each block of a directory exactly.
struct ext2_dir_record {
    u32 inode_number; // 0 in an unused record
    u16 length;       // up to the next record
    u8 name_length;
    ext2_file_type type;
    char text[];

    static constexpr u32 alignment = 4;

    static constexpr u32 space_for(u32 name_length)
    {
        return align_up(sizeof(ext2_dir_record) + name_length, alignment);
    }

    std::string_view name() const { return {text, name_length}; }
};
static_assert(sizeof(ext2_dir_record) == 8);

constexpr u32 EXT2_MIN_RECORD = ext2_dir_record::space_for(1);
