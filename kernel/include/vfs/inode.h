// Inodes: one record for every file, directory, device node, pipe and socket in use, and the cache
// that finds them by superblock and number. Only tasks touch them, never interrupts.
//
// Include "vfs/file.h" to get this with everything that it points to.
#pragma once

#include "abi/stat.h"
#include "core/clock.h"
#include "core/semaphore.h"
#include "lib/error_or.h"
#include "lib/user_ptr.h"
#include "memory/address_space.h"
#include "memory/page_cache.h"
#include "vfs/dentry.h"
#include "vfs/file_lock.h"
#include "vfs/private_area.h"

struct buffer_head;
struct open_file_operations;
struct pipe_record;

// Bits of `inode::state`.
namespace inode_state {
constexpr u32 dirty = 0x1;
constexpr u32 locked = 0x2; // being read or written
constexpr u32 freeing = 0x4;
} // namespace inode_state

// Bits of `inode::flags`, beside the MS_ flags, which there hold for the one inode.
namespace inode_flag {
constexpr u32 append_only = 0x100;
constexpr u32 immutable = 0x200;
} // namespace inode_flag

// Bits of `inode::attribute_flags`, which only the file system reads.
namespace inode_attribute {
constexpr u32 synchronous = 0x1;
constexpr u32 no_access_time = 0x2;
constexpr u32 append_only = 0x4;
constexpr u32 immutable = 0x8;
} // namespace inode_attribute

// Any slot may be empty. Those that change names run under the directory's semaphore.
struct inode_operations {
    const open_file_operations* default_file_operations;
    int (*create)(inode& directory, dentry& entry, mode_t mode);

    // Null when `entry` has been hashed and filled in or left negative; else another to use.
    error_or<ref<dentry>> (*lookup)(inode& directory, dentry& entry);

    int (*link)(dentry& old_entry, inode& directory, dentry& new_entry);
    int (*unlink)(inode& directory, dentry& entry);
    int (*symlink)(inode& directory, dentry& entry, const char* target);
    int (*mkdir)(inode& directory, dentry& entry, mode_t mode);
    int (*rmdir)(inode& directory, dentry& entry);
    int (*mknod)(inode& directory, dentry& entry, mode_t mode, dev_t device);
    int (*rename)(inode& old_directory, dentry& old_entry, inode& new_directory, dentry& new_entry);
    int (*readlink)(dentry& link, user_ptr<char> buffer, size_t size);
    error_or<ref<dentry>> (*follow_link)(dentry& link, ref<dentry> base, unsigned lookup_flags);
    int (*block_map)(inode& node, u32 file_block, buffer_head& result, bool create);
    int (*read_page)(open_file& file, page_frame& page);
    int (*write_page)(open_file& file, page_frame& page);
    int (*flush_page)(inode& node, page_frame& page, u32 offset);
    void (*truncate)(inode& node);
    int (*permission)(inode& node, unsigned mask);
    u32 (*sector_map)(inode& node, u32 file_sector); // 0 for none
    int (*revalidate)(dentry& entry);
};

struct inode : with_operations {
    chain_link hash_link;
    list_link link; // in use, unused, or dirty with its superblock
    list<dentry, &dentry::alias_link> aliases;
    u32 number = 0;
    u32 use_count = 0; // 0 while it is only cached
    dev_t device = NO_DEVICE;
    dev_t special_device = NO_DEVICE; // of a device node
    mode_t mode = 0;
    u32 link_count = 1;
    uid_t uid = 0;
    gid_t gid = 0;
    s32 size = 0; // of a pipe, the unread bytes
    s32 access_time = 0;
    s32 modification_time = 0;
    s32 change_time = 0;
    u32 block_size = 0; // 0 makes stat estimate `blocks`
    u32 blocks = 0;     // of 512 bytes
    u32 version = 0;
    counting_sem sem; // serialises writes and changes to a directory
    const inode_operations* operations = nullptr;
    struct superblock* superblock = nullptr; // null for pipes and sockets
    wait_head wait;                          // for `inode_state::locked` to clear
    list<file_lock, &file_lock::inode_link> locks;
    area_chain mappings;
    page_list pages; // in the page cache, the newest first
    u32 cached_pages = 0;
    pipe_record* pipe = nullptr;
    u32 state = 0;
    u32 flags = 0;
    bool holds_socket = false;
    s32 write_count = 0; // negative while the file is mapped for execution
    u32 attribute_flags = 0;
    u32 generation = 0;
    private_area<128> fs_part;

    mode_t type() const { return mode & S_IFMT; }
    bool is_regular() const { return type() == S_IFREG; }
    bool is_directory() const { return type() == S_IFDIR; }
    bool is_symlink() const { return type() == S_IFLNK; }
    bool is_char_device() const { return type() == S_IFCHR; }
    bool is_block_device() const { return type() == S_IFBLK; }
    bool is_fifo() const { return type() == S_IFIFO; }
    bool is_socket() const { return type() == S_IFSOCK; }

    bool is_hashed() const { return hash_link.linked(); }
    bool is_append_only() const { return flags & inode_flag::append_only; }
    bool is_immutable() const { return flags & inode_flag::immutable; }
    bool has_mandatory_lock_mode() const { return (mode & (S_ISGID | S_IXGRP)) == S_ISGID; }

    // These three need "vfs/superblock.h". A mount flag may be the superblock's or the inode's.
    inline bool is_read_only() const;
    inline bool has_mount_flag(u32 flag) const;
    inline bool has_mandatory_locking() const;
};

using inode_list = list<inode, &inode::link>;

inline void take_reference(inode& node)
{
    ++node.use_count;
}

inline void set_all_times(inode& node)
{
    node.access_time = node.modification_time = node.change_time = current_second();
}

struct inode_statistics {
    int nr_inodes;
    int nr_unused;
    int spare[5];
};

extern inode_statistics inodes_stat;
extern int max_inodes;

void inode_hash_boot_setup();

// Both may sleep, and give null when no record can be had.
ref<inode> iget(superblock& super, u32 number);
ref<inode> get_empty_inode();

// Null when the inode is being freed.
ref<inode> igrab(inode& node);

// A number above `highest_reserved` that no cached inode of the superblock has.
u32 iunique(superblock& super, u32 highest_reserved);

void insert_inode_hash(inode& node);
void remove_inode_hash(inode& node);
void clear_inode(inode& node);

void __mark_inode_dirty(inode& node);

inline void mark_inode_dirty(inode& node)
{
    if (!(node.state & inode_state::dirty))
        __mark_inode_dirty(node);
}

void write_inode_now(inode& node);
void write_dirty_inodes(dev_t device); // NO_DEVICE means all
void write_all_dirty_inodes();

// Drops the superblock's unused inodes, written or not. Returns whether some are still in use.
bool invalidate_inodes(superblock& super);

void update_atime(inode& node);

// The device block that holds a block of the file, or 0.
u32 bmap(inode& node, u32 file_block);

// For an inode that could not be read: every operation on it gives -EIO.
void make_bad_inode(inode& node);
bool is_bad_inode(const inode& node);

// Bits of `attr_change::valid`.
namespace attr {
constexpr u32 mode = 0x1;
constexpr u32 uid = 0x2;
constexpr u32 gid = 0x4;
constexpr u32 size = 0x8;
constexpr u32 access_time = 0x10;
constexpr u32 modification_time = 0x20;
constexpr u32 change_time = 0x40;
constexpr u32 access_time_given = 0x80; // rather than now
constexpr u32 modification_time_given = 0x100;
constexpr u32 force = 0x200; // without checking the caller's rights
} // namespace attr

struct attr_change {
    u32 valid = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    s32 size = 0;
    s32 access_time = 0;
    s32 modification_time = 0;
    s32 change_time = 0;
};

int notify_change(dentry& entry, attr_change& change);
int inode_change_ok(const inode& node, attr_change& change);
void inode_setattr(inode& node, const attr_change& change);

// Sets a file's size, under its semaphore.
int truncate_dentry(dentry& entry, s32 length);
