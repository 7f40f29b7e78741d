// Removing names: a file that others still have open is renamed to a hidden name instead, and
// removed on the server when its dentry is finally released, so that they can go on using it.
//
// Runs in tasks, under the directory's semaphore, and sleeps in its calls.

#include "abi/errno.h"
#include "core/printk.h"
#include "lib/format.h"
#include "netfs/nfs/nfs_proc.h"
#include "nfs_internal.h"

namespace {

constexpr size_t SILLY_NAME_LENGTH = 20; // ".nfs", 8 digits of the file id, 8 of the counter

constinit u32 silly_counter = 0;

void say(const char* what, const dentry& entry)
{
    printk(what, static_cast<int>(entry.parent->name.length), entry.parent->name.text,
           static_cast<int>(entry.name.length), entry.name.text);
}

// The dentry of the name in the directory, from the cache or looked up.
error_or<ref<dentry>> nfs_lookup_name(dentry& parent, const char* text, u32 length)
{
    name_record name = hashed_name({text, length});
    if (ref<dentry> found = d_lookup(parent, name))
        return found;
    ref<dentry> entry = d_alloc(&parent, name);
    if (!entry)
        return -ENOMEM;
    error_or<ref<dentry>> other = nfs_lookup(*parent.inode, *entry);
    if (!other)
        return other.error();
    if (other.value())
        return other.take();
    return entry;
}

int nfs_safe_remove(dentry& entry)
{
    inode& directory = *entry.parent->inode;
    inode* node = entry.inode.get();
    if (!node)
        say("nfs_safe_remove: %.*s/%.*s already negative??\n", entry);
    if (entry.d_count > 1) {
        printk("nfs_safe_remove: %.*s/%.*s busy, d_count=%d\n",
               static_cast<int>(entry.parent->name.length), entry.parent->name.text,
               static_cast<int>(entry.name.length), entry.name.text, entry.d_count);
        return -EBUSY;
    }
    if (node && node->link_count < node->use_count)
        printk("nfs_safe_remove: %.*s/%.*s inode busy?? i_count=%d, i_nlink=%d\n",
               static_cast<int>(entry.parent->name.length), entry.parent->name.text,
               static_cast<int>(entry.name.length), entry.name.text, node->use_count,
               node->link_count);
    bool was_hashed = entry.is_hashed();
    d_drop(entry);
    if (node) {
        if (node->link_count)
            --node->link_count;
        d_delete(entry);
    }
    nfs_reset_directory_caches(directory);
    int error = nfs_proc_remove(nfs_server(directory), *nfs_dentry_fh(*entry.parent),
                                entry.name.text, entry.name.length);
    if (!error && was_hashed)
        d_add(entry, ref<inode>{});
    return error;
}

} // namespace

int nfs_silly_rename(inode& directory, dentry& entry)
{
    if (entry.d_count == 1) {
        entry.flags &= ~NFS_DENTRY_SILLY;
        return -EIO; // nobody else uses it: remove it at once
    }
    if (!entry.inode)
        say("NFS: silly-renaming %.*s/%.*s, negative dentry??\n", entry);
    if (entry.flags & NFS_DENTRY_SILLY)
        return -EBUSY;

    char hidden[SILLY_NAME_LENGTH + 1];
    u32 fileid = entry.inode ? entry.inode->number : 0;
    ref<dentry> target;
    for (;;) {
        bounded_writer name(hidden);
        name.print(".nfs%*.*lx%*.*x", 8, 8, static_cast<unsigned long>(fileid), 8, 8,
                   ++silly_counter);
        error_or<ref<dentry>> found = nfs_lookup_name(*entry.parent, hidden, SILLY_NAME_LENGTH);
        if (!found)
            return -EBUSY;
        target = found.take();
        if (!target->inode)
            break;
    }

    nfs_reset_directory_caches(directory);
    nfs_fh& parent = *nfs_dentry_fh(*entry.parent);
    int error = nfs_proc_rename(nfs_server(directory), parent, entry.name.text, entry.name.length,
                                parent, hidden, SILLY_NAME_LENGTH);
    if (!error) {
        nfs_renew_dentry(entry);
        d_move(entry, *target);
        entry.flags |= NFS_DENTRY_SILLY;
    }
    return error;
}

int nfs_unlink(inode& directory, dentry& entry)
{
    int error = nfs_silly_rename(directory, entry);
    if (error == -EBUSY || error == 0)
        return error;
    error = nfs_safe_remove(entry);
    if (!error)
        nfs_renew_dentry(entry);
    return error;
}

void nfs_dentry_delete(dentry& entry)
{
    if (entry.flags & NFS_DENTRY_SILLY) {
        entry.flags &= ~NFS_DENTRY_SILLY;
        d_drop(entry);
        if (int error = nfs_safe_remove(entry))
            printk("NFS: can't silly-delete %.*s/%.*s, error=%d\n",
                   static_cast<int>(entry.parent->name.length), entry.parent->name.text,
                   static_cast<int>(entry.name.length), entry.name.text, error);
    }
    if (entry.is_hashed() && entry.inode) {
        inode& node = *entry.inode;
        bool busy = node.is_directory() ? node.use_count > 1 : node.use_count > node.link_count;
        if (busy)
            printk("nfs_dentry_delete: %.*s/%.*s: ino=%ld, count=%d, nlink=%d\n",
                   static_cast<int>(entry.parent->name.length), entry.parent->name.text,
                   static_cast<int>(entry.name.length), entry.name.text,
                   static_cast<long>(node.number), node.use_count, node.link_count);
    }
}
