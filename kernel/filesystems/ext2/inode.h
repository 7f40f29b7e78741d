// An ext2 inode in memory, and the routines that give it blocks and take them away. All may sleep.
//
// The slots live here and reach the disk with the inode. A regular file's data is only ever in the
// page cache; indirect blocks, directories and long links are only ever in the buffer cache.
#pragma once

#include "abi/ext2.h"
#include "volume.h"

struct ext2_inode_part {
    u32 slots[EXT2_SLOTS];
    u32 flags; // `ext2_flag`
    u32 deletion_time;
    u32 size_high; // of a directory, its access-control block

    // Only kept.
    u32 file_access_block;
    u32 fragment_address;
    u8 fragment_number;
    u8 fragment_size;

    bool is_new; // made since the mount, so its place in the table holds nothing worth keeping
    u32 group;

    // Where the file block that a sequential writer has reached should go; 0 is nowhere.
    u32 next_file_block;
    u32 next_goal;

    // Blocks that the bitmap and the counts have as used, and the inode does not name yet.
    u32 preallocated_block;
    u32 preallocated_count;
};

inline ext2_inode_part& ext2_part(inode& node)
{
    return node.fs_part.as<ext2_inode_part>();
}

// Of 4 GB or more: `inode::size` is only a stand-in.
inline bool ext2_is_huge(inode& node)
{
    return !node.is_directory() && ext2_part(node).size_high != 0;
}

inline bool ext2_is_synchronous(const inode& node)
{
    return node.has_mount_flag(MS_SYNCHRONOUS);
}

// The blocks that lie within the size, wholly or in part.
inline u32 ext2_size_in_blocks(const inode& node)
{
    u32 size = node.size;
    return size ? ((size - 1) >> node.superblock->block_size_bits) + 1 : 0;
}

inline u32 ext2_sectors_per_block(const inode& node)
{
    return node.superblock->block_size / SECTOR_SIZE;
}

// Marks one of the inode's blocks dirty. A synchronous inode waits for the write.
inline void ext2_commit_block(const inode& owner, buffer_head& block)
{
    ext2_mark_dirty(block);
    if (ext2_is_synchronous(owner))
        write_buffer_now(block);
}

// Both leave the block in `block` and return 0, or give -ENOSPC or -EIO. The first starts a
// preallocation for a regular file; the second uses that up while it suits the goal.
[[nodiscard]] int ext2_new_block(inode& owner, u32 goal, u32& block);
[[nodiscard]] int ext2_alloc_block(inode& owner, u32 goal, u32& block);
void ext2_free_blocks(inode& owner, u32 first, u32 count);
void ext2_discard_prealloc(inode& owner);

// It has one link and no operations.
error_or<ref<inode>> ext2_new_inode(inode& directory, mode_t mode);
void ext2_free_inode(inode& node);

void ext2_read_inode(inode& node);
int ext2_store_inode(inode& node);
int ext2_store_inode_wait(inode& node);
void ext2_remove_inode(inode& node);

// Picks the operations by the type. `device` is for a special file.
void ext2_set_operations(inode& node, dev_t device);

// Makes the file layer's flags follow the inode's own, and returns the matching attributes.
u32 ext2_apply_flags(inode& node);

// Leaves `result` unmapped for a hole.
int ext2_get_block(inode& node, u32 file_block, buffer_head& result, bool create);

// For directories and links; null for a hole. A new block is blank, up to date and dirty. Only the
// second reads an old one.
error_or<ref<buffer_head>> ext2_map_buffer(inode& node, u32 file_block, bool create);
error_or<ref<buffer_head>> ext2_read_block(inode& node, u32 file_block, bool create);

// Frees the blocks beyond the size.
void ext2_free_beyond_size(inode& node);

// The same for a regular file whose pages beyond the size have been dropped. It is also left with
// nothing but zeros behind its last byte.
void ext2_cut_to_size(inode& node);
void ext2_truncate_file(inode& node);

int ext2_ioctl(inode& node, open_file& file, unsigned request, unsigned long argument);
int ext2_sync_file(open_file& file, dentry& entry);

// Gives a new link its text. Returns 0 or an error.
int ext2_write_link(inode& link, const char* target);

extern const inode_operations ext2_file_inode_operations;
extern const inode_operations ext2_directory_inode_operations;
extern const inode_operations ext2_symlink_inode_operations;
