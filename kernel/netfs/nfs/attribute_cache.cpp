// The attribute cache: an inode's attributes count as fresh for its time-out, which doubles at each
// refresh that finds the file unchanged, up to the mount's maximum, and falls back to the minimum
// whenever the size or the modification time moves, when the cached pages go too.
//
// Runs in tasks; fetching attributes sleeps.

#include "abi/errno.h"
#include "core/printk.h"
#include "core/timer.h"
#include "memory/page_cache.h"
#include "netfs/nfs/nfs_proc.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"
#include "nfs_internal.h"

#include <algorithm>

namespace {

bool aged(inode& node)
{
    const nfs_inode_info& info = nfs_info(node);
    return jiffies - info.read_cache_time >= info.attribute_timeout;
}

mode_t file_type(u32 mode)
{
    return static_cast<mode_t>(mode) & S_IFMT;
}

// Whether the attributes are of this inode still: another file id or file type is a mistake or
// a server that reused the handle, which leaves the inode stale.
bool same_file(inode& node, const nfs_attr_block& attributes)
{
    if (node.number != attributes.fileid) {
        printk("nfs_refresh_inode: mismatch, ino=%ld, fattr=%d\n", static_cast<long>(node.number),
               attributes.fileid);
        return false;
    }
    if (node.type() != file_type(attributes.mode)) {
        printk("nfs_refresh_inode: inode %ld mode changed, %07o to %07o\n",
               static_cast<long>(node.number), node.mode, attributes.mode);
        nfs_inode_make_stale(node);
        return false;
    }
    return true;
}

// A changed size or time drops the cached pages; an unchanged time lets the attributes live
// longer, up to the mount's longest time-out.
void take_size_and_time(inode& node, const nfs_attr_block& attributes)
{
    nfs_inode_info& info = nfs_info(node);
    auto size = static_cast<s32>(attributes.size);
    auto mtime = static_cast<s32>(attributes.mtime.seconds);
    if (node.size != size || node.modification_time != mtime) {
        node.size = size;
        node.modification_time = mtime;
        nfs_inode_invalidate(node);
        return;
    }
    if (attributes.mtime.seconds == info.cached_mtime) {
        nfs_mount_info& mount = nfs_server(node);
        u32 longest = node.is_directory() ? mount.acdirmax : mount.acregmax;
        info.attribute_timeout = std::min(info.attribute_timeout * 2, longest);
    }
    info.cached_mtime = attributes.mtime.seconds;
}

} // namespace

void nfs_inode_invalidate(inode& node)
{
    nfs_mount_info& mount = nfs_server(node);
    nfs_inode_info& info = nfs_info(node);
    info.attribute_timeout = node.is_directory() ? mount.acdirmin : mount.acregmin;
    info.read_cache_time = jiffies - NFS_LONG_AGO;
    info.cached_mtime = 0;
    // `rpciod` completes the reads that hold pages locked, and cannot wait for them.
    if (in_rpciod())
        invalidate_unlocked_inode_pages(node);
    else
        invalidate_inode_pages(node);
    if (node.is_directory())
        nfs_clear_cookies(node);
}

void nfs_inode_make_stale(inode& node)
{
    mode_t mode = node.mode;
    make_bad_inode(node);
    node.mode = mode;
    nfs_cancel_inode_writes(node);
    nfs_inode_invalidate(node);
}

int nfs_refresh_inode(inode& node, const nfs_attr_block& attributes)
{
    if (!same_file(node, attributes))
        return -EIO;
    node.mode = static_cast<mode_t>(attributes.mode);
    node.link_count = attributes.nlink;
    node.uid = static_cast<uid_t>(attributes.uid);
    node.gid = static_cast<gid_t>(attributes.gid);
    node.blocks = attributes.blocks;
    node.access_time = static_cast<s32>(attributes.atime.seconds);
    node.change_time = static_cast<s32>(attributes.ctime.seconds);
    nfs_info(node).read_cache_time = jiffies;

    // Local writes that the server has not seen yet set the size and the time.
    if (nfs_info(node).write_requests.empty())
        take_size_and_time(node, attributes);
    return 0;
}

int nfs_revalidate_inode(nfs_mount_info& mount, dentry& entry)
{
    inode* node = entry.inode.get();
    nfs_attr_block attributes;
    int status = nfs_proc_getattr(mount, *nfs_dentry_fh(entry), attributes);
    if (status == -ESTALE && !entry.is_root()) {
        nfs_fh fh;
        int found = nfs_proc_lookup(mount, *nfs_dentry_fh(*entry.parent), entry.name.text,
                                    entry.name.length, fh, attributes);
        if (nfs_debug & nfs_trace::page_io)
            printk("nfs_revalidate_inode: %.*s stale, lookup gave %d\n",
                   static_cast<int>(entry.name.length), entry.name.text, found);
    }
    if (status)
        return status;
    if (!node) {
        printk("nfs_refresh_inode: inode or fattr is NULL\n");
        return -EIO;
    }
    return nfs_refresh_inode(*node, attributes);
}

int nfs_revalidate_if_aged(dentry& entry)
{
    inode* node = entry.inode.get();
    if (!node || !aged(*node))
        return 0;
    return nfs_revalidate_inode(nfs_server(*node), entry);
}

int nfs_notify_change(dentry& entry, attr_change& change)
{
    inode& node = *entry.inode;
    if (int error = nfs_revalidate_if_aged(entry)) {
        printk("nfs_notify_change: revalidate failed, error=%d\n", error);
        return error;
    }

    nfs_attr_update update;
    if (change.valid & attr::mode)
        update.mode = change.mode;
    if (change.valid & attr::uid)
        update.uid = change.uid;
    if (change.valid & attr::gid)
        update.gid = change.gid;
    bool sends_size = (change.valid & attr::size) && node.is_regular();
    if (sends_size)
        update.size = static_cast<u32>(change.size);
    if (change.valid & attr::access_time)
        update.atime = {static_cast<u32>(change.access_time), 0};
    bool sends_mtime = change.valid & attr::modification_time;
    if (sends_mtime)
        update.mtime = {static_cast<u32>(change.modification_time), 0};

    if (int error = nfs_wait_inode_writes(node))
        return error;
    nfs_attr_block attributes;
    if (int error = nfs_proc_setattr(nfs_server(node), *nfs_dentry_fh(entry), update, attributes))
        return error;
    if (sends_size) {
        if (update.size != attributes.size)
            printk("nfs_notify_change: sattr=%d, fattr=%d??\n", update.size, attributes.size);
        node.size = change.size;
        node.modification_time = static_cast<s32>(attributes.mtime.seconds);
    }
    if (sends_mtime)
        node.modification_time = static_cast<s32>(attributes.mtime.seconds);
    return nfs_refresh_inode(node, attributes);
}
