// A mounted ext2 file system: its record in memory, its groups, and the reports of its damage.
//
// The superblock and the group records stay in their buffers for as long as the mount lasts, and
// are changed there. Bitmaps and free counts change together, under the superblock's lock.
#pragma once

#include "bitmap.h"
#include "core/clock.h"
#include "format.h"
#include "vfs/buffer.h"
#include "vfs/file.h"

namespace ext2_option {
constexpr u32 check_normal = 0x01; // the bitmaps, at every read-write mount
constexpr u32 check_strict = 0x02; // allocating or freeing a system block is fatal
constexpr u32 check = check_normal | check_strict;
constexpr u32 directory_group = 0x04; // a new file has its directory's group
constexpr u32 debug = 0x08;
constexpr u32 errors_continue = 0x10;
constexpr u32 errors_remount = 0x20;
constexpr u32 errors_panic = 0x40;
constexpr u32 errors = errors_continue | errors_remount | errors_panic;
constexpr u32 no_overhead = 0x80; // statfs counts every block
} // namespace ext2_option

struct ext2_options {
    u32 bits = ext2_option::check_normal;
    u32 super_location = 1; // in KB
    uid_t reserved_uid = 0; // this and the next may use the reserved blocks
    gid_t reserved_gid = 0;

    // Whether any of the bits is set.
    bool has(u32 wanted) const { return bits & wanted; }
};

// Cuts up `text`, which may be null. A failure has been reported.
[[nodiscard]] bool ext2_parse_mount_options(char* text, ext2_options& options);

// While all groups fit, each has the slot of its number. Otherwise the latest used is the first.
struct ext2_bitmap_cache {
    static constexpr u32 capacity = 8;

    struct slot {
        u32 group;
        buffer_head* buffer; // held; null in a slot that is empty or could not be read
    };

    slot slots[capacity];
    u32 loaded;
};

struct ext2_mount_info {
    u32 blocks_per_group;
    u32 inodes_per_group;
    u32 inode_table_blocks; // of each group
    u32 group_count;
    u32 descriptor_blocks;
    u32 descriptor_shift; // of the group records in a block
    u32 address_shift;    // of the block numbers in a block
    u32 first_ordinary_inode;
    u32 compatible_features;
    u32 incompatible_features;
    u32 read_only_compatible_features;
    u16 mount_state; // what the disk's state becomes when it is no longer written
    ext2_options options;

    buffer_head* super_buffer; // held
    ext2_disk_super* disk;
    buffer_head** descriptor_buffers; // each held
    ext2_bitmap_cache inode_bitmaps;
    ext2_bitmap_cache block_bitmaps;

    u32 first_block_of(u32 group) const
    {
        return disk->first_data_block + group * blocks_per_group;
    }

    // Whether any of the blocks is the superblock in use, or has the group records that follow it.
    bool overlaps_own_blocks(u32 first, u32 count) const
    {
        u32 own = super_buffer->block;
        return first - own <= descriptor_blocks || own - first < count;
    }
};

inline ext2_mount_info& ext2_info(superblock& super)
{
    return super.fs_part.as<ext2_mount_info>();
}

inline void ext2_mark_dirty(buffer_head& buffer)
{
    // Even after a write of it has failed, it is newer than the disk.
    buffer.uptodate = true;
    mark_buffer_dirty(buffer, buffer_age::metadata);
}

inline void ext2_mark_super_dirty(superblock& super)
{
    ext2_mark_dirty(*ext2_info(super).super_buffer);
    super.dirty = true;
}

// An error marks the file system as damaged, and then does what the mount or the disk asks for.
[[gnu::cold, gnu::format(printf, 3, 4)]] void ext2_fs_error(superblock& super, const char* function,
                                                            const char* format, ...);
[[gnu::cold, gnu::format(printf, 3, 4)]] void
ext2_fs_warning(superblock& super, const char* function, const char* format, ...);
[[noreturn, gnu::cold, gnu::format(printf, 3, 4)]] void
ext2_fs_panic(superblock& super, const char* function, const char* format, ...);

// A group's record, in the buffer that holds it.
struct ext2_group {
    ext2_group_record* record;
    buffer_head* buffer;

    explicit operator bool() const { return record != nullptr; }
    ext2_group_record* operator->() const { return record; }
};

// Empty, and reported, for a group that does not exist.
ext2_group ext2_get_group_desc(superblock& super, u32 group);

bool ext2_group_has_copy(const ext2_mount_info& info, u32 group);

// Whether a file may own the block: it exists, and is no part of its group's own structure.
bool ext2_is_data_block(superblock& super, u32 block);

// The superblock is locked, and the buffer is good until the next call. Null has been reported.
buffer_head* load_block_bitmap(superblock& super, u32 group);
buffer_head* load_inode_bitmap(superblock& super, u32 group);

// After a change. A synchronous mount waits for the write.
void ext2_commit_bitmap(superblock& super, buffer_head& bitmap);

// Of the groups in one block of records.
[[nodiscard]] bool ext2_check_descriptors(superblock& super, u32 descriptor_block);
void ext2_check_blocks_bitmap(superblock& super);
void ext2_check_inodes_bitmap(superblock& super);

// Whether this kernel knows all that it takes to read, or to write, the file system. A no has been
// reported.
[[nodiscard]] bool ext2_knows_features(const superblock& super, const ext2_disk_super& disk,
                                       bool writing);

// Records on the disk that it is now in use, unless the mount is read-only.
void ext2_prepare_mount(superblock& super);

// Lets go of all that the record holds, however far the mount had come.
void ext2_release_buffers(ext2_mount_info& info);

extern const superblock_operations ext2_super_operations;
