// Removing names: a file that others still have open is renamed to a hidden name instead, and
// removed on the server when its dentry is finally released, so that they can go on using it.
//
// Runs in tasks, under the directory's semaphore, and sleeps in its calls. The last user of a
// hidden file can also go in `rpciod`, when a write request outlives an interrupted close; its
// REMOVE is then sent without waiting, since that thread would have to read the reply itself.

#include "abi/errno.h"
#include "core/printk.h"
#include "lib/format.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "netfs/nfs/nfs_proc.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/sched.h"
#include "nfs_internal.h"

#include <algorithm>

namespace {

constexpr size_t SILLY_NAME_LENGTH = 20; // ".nfs", 8 digits of the file id, 8 of the counter

constinit u32 silly_counter = 0;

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

void say_not_deleted(const dentry& parent, const char* name, u32 length, int error)
{
    printk("NFS: can't silly-delete %.*s/%.*s, error=%d\n", static_cast<int>(parent.name.length),
           parent.name.text, static_cast<int>(length), name, error);
}

// A REMOVE that nobody waits for, with what it names.
struct background_remove {
    ref<dentry> parent;
    nfs_diropargs args;
    char name[NFS_MAXNAMLEN];
};

void background_remove_done(rpc_call_task& task)
{
    auto* call = static_cast<background_remove*>(task.callback_data);
    if (task.status < 0)
        say_not_deleted(*call->parent, call->name, call->args.length, task.status);
    rpc_release_task(task);
    kmalloc_delete(call);
}

// Sends the REMOVE of the entry's name, leaving the reply to `rpciod`. 0 once it is on its way.
int remove_in_background(dentry& entry)
{
    dentry& parent = *entry.parent;
    auto* call = kmalloc_new<background_remove>(ALLOC_KERNEL);
    if (!call)
        return -ENOMEM;
    call->parent = ref<dentry>{&parent};
    u32 length = std::min(entry.name.length, u32{NFS_MAXNAMLEN});
    memcpy(call->name, entry.name.text, length);
    call->args = {.fh = nfs_dentry_fh(parent), .name = call->name, .length = length};
    int status = rpc_do_call(*nfs_server(*parent.inode).client, nfs_procedure::remove, &call->args,
                             nullptr, rpc_task_flag::async, background_remove_done, call);
    if (status < 0)
        kmalloc_delete(call);
    return status;
}

int nfs_safe_remove(dentry& entry, bool in_background = false)
{
    inode& directory = *entry.parent->inode;
    inode* node = entry.inode.get();
    if (!node)
        printk("nfs_safe_remove: %.*s/%.*s already negative??\n",
               static_cast<int>(entry.parent->name.length), entry.parent->name.text,
               static_cast<int>(entry.name.length), entry.name.text);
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
    if (in_background)
        return remove_in_background(entry);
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
        printk("NFS: silly-renaming %.*s/%.*s, negative dentry??\n",
               static_cast<int>(entry.parent->name.length), entry.parent->name.text,
               static_cast<int>(entry.name.length), entry.name.text);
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
        if (int error = nfs_safe_remove(entry, in_rpciod()))
            say_not_deleted(*entry.parent, entry.name.text, entry.name.length, error);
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
