// What the NFS client's files share: a mount's and an inode's parts of the file layer's records,
// and the attribute cache that decides when an inode's attributes are fetched again.
#pragma once

#include "core/timer.h"
#include "core/wait.h"
#include "lib/list.h"
#include "memory/page_cache.h"
#include "netfs/nfs/nfs_proc.h"
#include "netfs/nfs/nfs_sizes.h"
#include "netfs/rpc/sched.h"
#include "vfs/dentry.h"
#include "vfs/inode.h"
#include "vfs/superblock.h"

struct kmem_cache;

constexpr unsigned NFS_DCOOKIE_SLOTS = 7;

// A chunk of a directory's cookie chain; 0 in a slot means unknown.
struct nfs_dcookie {
    nfs_dcookie* next;
    u32 cookies[NFS_DCOOKIE_SLOTS];
};
static_assert(sizeof(nfs_dcookie) == 32);

// One dirty range of a page, waiting for or carrying its WRITE.
struct nfs_wreq {
    list_link link; // on its inode's list, the oldest first
    rpc_call_task task;
    open_file* file;  // held
    page_frame* page; // held
    wait_head wait;
    u16 offset; // of the range in the page
    u16 bytes;
    u32 references; // the creator, the task, each merging writer and each waiter
    int status;
    pid_t pid;
    u16 flags;
    nfs_writeargs args;
    nfs_attr_block attributes;

    bool has(u16 flag) const { return flags & flag; }
    inode& node() const;
};

using nfs_wreq_list = list<nfs_wreq, &nfs_wreq::link>;

// Bits of `nfs_inode_info::flags`.
constexpr u16 NFS_INODE_SNAPSHOT = 0x10; // of a ".snapshot" tree: never hashed

// An inode's part, constructed in place when the inode is read. Times are ticks; changed in tasks
// only, single words, without locks.
struct nfs_inode_info {
    u16 flags;
    u32 read_cache_time; // when the attributes last came from the server
    u32 cached_mtime;    // the server's mtime, in seconds, at the last refresh
    u32 attribute_timeout;
    nfs_wreq_list write_requests; // the pending ones, the oldest first
    nfs_dcookie* cookies;         // where each directory page starts
    u32 end_cookie;
};

// Far enough back that attributes stamped so count as aged for any time-out.
constexpr u32 NFS_LONG_AGO = 1000000;

inline nfs_inode_info& nfs_info(inode& node)
{
    return node.fs_part.as<nfs_inode_info>();
}

inline nfs_mount_info& nfs_server(superblock& super)
{
    return super.fs_part.as<nfs_mount_info>();
}

inline nfs_mount_info& nfs_server(inode& node)
{
    return nfs_server(*node.superblock);
}

// Each dentry of a mount has its own handle, made by lookup and freed by its release.
inline nfs_fh* nfs_dentry_fh(const dentry& entry)
{
    return static_cast<nfs_fh*>(entry.fs_data);
}

extern kmem_cache* nfs_fh_cache;
extern kmem_cache* nfs_dcookie_cache;
extern kmem_cache* nfs_wreq_cache;
constexpr u32 NFS_WREQ_SIZE = 260; // what the cache's objects hold of a write request
static_assert(sizeof(nfs_wreq) <= NFS_WREQ_SIZE);

void nfs_inode_init(inode& node);
ref<inode> nfs_fhget(dentry& entry, const nfs_fh& fh, const nfs_attr_block& attributes);
ref<inode> __nfs_fhget(superblock& super, const nfs_attr_block& attributes);
void nfs_inode_put(inode& node);
void nfs_inode_delete(inode& node);

int nfs_revalidate_if_aged(dentry& entry);
int nfs_revalidate_inode(nfs_mount_info& mount, dentry& entry);
int nfs_refresh_inode(inode& node, const nfs_attr_block& attributes);
void nfs_inode_invalidate(inode& node);
void nfs_inode_make_stale(inode& node);
int nfs_notify_change(dentry& entry, attr_change& change);

// The page of `node` at `offset`: the cached one, else a new one that `fill` reads, and unlocks.
// Empty without memory.
template <typename Fill>
ref<page_frame> nfs_cached_or_filled(inode& node, u32 offset, Fill fill)
{
    page_chain& chain = page_hash(node, offset);
    for (;;) {
        if (ref<page_frame> cached = lookup_page_wait_unlocked(node, offset, chain))
            return cached;
        ref<page_frame> page = allocate_page(ALLOC_KERNEL);
        if (!page)
            return page;
        if (add_to_page_cache_if_absent(*page, node, offset, chain))
            continue; // another task put one there first
        fill(*page);
        return page;
    }
}

// Drops a directory's cached pages and page starts, after a change through this client.
void nfs_reset_directory_caches(inode& directory);
void nfs_clear_cookies(inode& directory);
void nfs_free_cookies(inode& directory);

// Stamps a dentry as confirmed by the server now.
inline void nfs_renew_dentry(dentry& entry)
{
    entry.revalidation_time = jiffies;
}

error_or<ref<dentry>> nfs_lookup(inode& directory, dentry& entry);
int nfs_unlink(inode& directory, dentry& entry);
void nfs_dentry_delete(dentry& entry);
// Renames a file in use to a hidden name, to be removed at its dentry's release. 0 when it was;
// -EIO when nobody else uses it, so that it can go at once; -EBUSY when it cannot be.
int nfs_silly_rename(inode& directory, dentry& entry);
int nfs_rename(inode& old_directory, dentry& old_entry, inode& new_directory, dentry& new_entry);

// Bits of `dentry::flags`.
constexpr u32 NFS_DENTRY_SILLY = 0x2; // remove the file on the server at the last release

// Whether the mount's transport has as many calls out as it may.
bool nfs_transport_congested(nfs_mount_info& mount);

// The write path. Each wait returns 0, or the first error of a wait, -ERESTARTSYS on a signal.
long nfs_file_write(open_file& file, user_ptr<const char> buffer, size_t count, s64& position);
long nfs_updatepage(open_file& file, page_frame& page, u32 offset, u32 count);
int nfs_writepage(open_file& file, page_frame& page);
long nfs_writepage_sync(dentry& entry, inode& node, page_frame& page, u32 offset, u32 count);
int nfs_file_flush(open_file& file);
int nfs_file_fsync(open_file& file, dentry& entry);
int nfs_wait_inode_writes(inode& node);
int nfs_wait_page_writes(inode& node, page_frame& page);
void nfs_cancel_inode_writes(inode& node);

int nfs_lock(open_file& file, unsigned command, file_lock& lock);

extern const inode_operations nfs_dir_inode_ops;
extern const open_file_operations nfs_dir_file_ops;
extern const inode_operations nfs_file_inode_ops;
extern const inode_operations nfs_symlink_inode_ops;
extern const superblock_operations nfs_super_ops;
extern const dentry_cache_operations nfs_dentry_ops;
