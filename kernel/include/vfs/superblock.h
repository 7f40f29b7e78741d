// Mounted file systems. A superblock is never freed: one without a device waits to be used again.
#pragma once

#include "abi/mount.h"
#include "vfs/inode.h"

struct fs_type;

// A superblock flag that no mount call can set: the rename operation calls `d_move` itself.
constexpr u32 MS_MOVES_DENTRIES = 0x8000;

// Any slot but `read_inode` may be empty. All may sleep.
struct superblock_operations {
    void (*read_inode)(inode& node);
    void (*write_inode)(inode& node);
    void (*put_inode)(inode& node);    // before every drop of a reference
    void (*delete_inode)(inode& node); // after the last drop of an inode without links
    int (*notify_change)(dentry& entry, attr_change& change);
    void (*put_super)(superblock& super); // called with the superblock locked
    void (*write_super)(superblock& super);
    int (*statfs)(superblock& super, user_ptr<fs_statistics> buffer, size_t size);
    int (*remount)(superblock& super, u32& flags, char* data);
    void (*clear_inode)(inode& node);
    void (*umount_begin)(superblock& super); // an unmount is being forced
};

struct superblock : with_operations {
    list_link link; // in `super_blocks`
    dev_t device = NO_DEVICE;
    u32 block_size = 0;
    u8 block_size_bits = 0;
    bool locked = false;
    bool dirty = false;
    const fs_type* type = nullptr;
    const superblock_operations* operations = nullptr;
    u32 flags = 0; // MS_
    u32 magic = 0;
    ref<dentry> root;
    wait_head wait;          // for `locked` to clear
    inode_list dirty_inodes; // the oldest last
    counting_sem rename_sem; // held while a directory is renamed
    private_area<256> fs_part;

    bool is_read_only() const { return flags & MS_RDONLY; }

    // Whether it is mounted from `wanted`, where NO_DEVICE stands for any device.
    bool is_selected_by(dev_t wanted) const { return device && (!wanted || device == wanted); }
};

inline bool inode::is_read_only() const
{
    return superblock && superblock->is_read_only();
}

inline bool inode::has_mount_flag(u32 flag) const
{
    return (flags | (superblock ? superblock->flags : 0)) & flag;
}

inline bool inode::has_mandatory_locking() const
{
    return has_mandatory_lock_mode() && has_mount_flag(MS_MANDLOCK);
}

extern list<superblock, &superblock::link> super_blocks;
extern int nr_super_blocks;
extern int max_super_blocks;

void __wait_on_super(superblock& super);

inline void wait_on_super(superblock& super)
{
    if (super.locked)
        __wait_on_super(super);
}

inline void lock_super(superblock& super)
{
    wait_on_super(super);
    super.locked = true;
}

inline void unlock_super(superblock& super)
{
    super.locked = false;
    wake_sleepers(super.wait);
}

class [[nodiscard]] superblock_guard : pinned {
public:
    explicit superblock_guard(superblock& super) : super_(super) { lock_super(super_); }
    ~superblock_guard() { unlock_super(super_); }

private:
    superblock& super_;
};

// The file system mounted from a device, or null. Waits while it is locked.
superblock* get_super(dev_t device);

// Writes the dirty superblocks of one device, or with NO_DEVICE of all.
void sync_supers(dev_t device);

// Device numbers for file systems that have no device. NO_DEVICE when all are taken.
dev_t get_unnamed_dev();
void put_unnamed_dev(dev_t device);
