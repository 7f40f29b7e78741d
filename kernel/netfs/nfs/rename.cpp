// Renaming on an NFS mount. A target that others still use is first hidden under a silly name,
// so that they keep it; should the RENAME then fail, the target gets its name back. The VFS
// leaves the dentries to this code, which moves them only within one directory.
//
// Runs in tasks, under the directories' semaphores, and sleeps in its calls.

#include "abi/errno.h"
#include "core/printk.h"
#include "netfs/nfs/nfs_proc.h"
#include "nfs_internal.h"

namespace {

void report(const char* what, const dentry& entry)
{
    printk("nfs_rename: %s %.*s/%.*s busy, d_count=%d\n", what,
           static_cast<int>(entry.parent->name.length), entry.parent->name.text,
           static_cast<int>(entry.name.length), entry.name.text, entry.d_count);
}

int rename_call(inode& from_directory, dentry& from, dentry& to)
{
    return nfs_proc_rename(nfs_server(from_directory), *nfs_dentry_fh(*from.parent), from.name.text,
                           from.name.length, *nfs_dentry_fh(*to.parent), to.name.text,
                           to.name.length);
}

// Gives a hidden target its name back after a RENAME over it failed.
void unhide(inode& directory, dentry& hidden, dentry& stand_in)
{
    if (rename_call(directory, hidden, stand_in) == 0) {
        d_move(hidden, stand_in);
        hidden.flags &= ~NFS_DENTRY_SILLY;
    }
}

// A source used elsewhere moves to another directory only once its other dentries are gone.
int check_source(dentry& old_entry)
{
    if (old_entry.d_count <= 1)
        return 0;
    if (old_entry.inode)
        nfs_wait_inode_writes(*old_entry.inode);
    shrink_dcache_parent(old_entry);
    if (old_entry.d_count > 1) {
        report("old dentry", old_entry);
        return -EBUSY;
    }
    return 0;
}

// Where the file will arrive: the new dentry, or a negative stand-in for it once a target in use
// has been hidden.
struct rename_target {
    dentry* entry;
    ref<dentry> stand_in;
    bool hidden = false;
};

int choose_target(inode& new_directory, dentry& new_entry, rename_target& target)
{
    if (!new_entry.inode || new_entry.d_count <= 1)
        return 0;
    target.stand_in = d_alloc(new_entry.parent, new_entry.name);
    if (!target.stand_in)
        return -EBUSY;
    if (nfs_silly_rename(new_directory, new_entry) == 0) {
        target.hidden = true;
        d_add(*target.stand_in, ref<inode>{});
        target.entry = target.stand_in.get();
    }
    if (target.entry->d_count > 1 && target.entry->inode) {
        report("target", *target.entry);
        return -EBUSY;
    }
    return 0;
}

// Takes the target's name out of the caches before the call. Returns whether it was hashed.
bool forget_target(dentry& target)
{
    if (inode* node = target.inode.get(); node && node->use_count > node->link_count)
        printk("nfs_rename: %.*s/%.*s inode busy?? i_count=%d, i_nlink=%d\n",
               static_cast<int>(target.parent->name.length), target.parent->name.text,
               static_cast<int>(target.name.length), target.name.text, node->use_count,
               node->link_count);
    bool hashed = target.is_hashed();
    d_drop(target);
    if (target.inode)
        d_delete(target);
    return hashed;
}

} // namespace

int nfs_rename(inode& old_directory, dentry& old_entry, inode& new_directory, dentry& new_entry)
{
    bool across = &old_directory != &new_directory;

    // Refusals come before anything changes on the server.
    if (across)
        if (int error = check_source(old_entry))
            return error;
    rename_target target{.entry = &new_entry};
    if (int error = choose_target(new_directory, new_entry, target))
        return error;
    if (across)
        d_drop(old_entry);

    bool target_hashed = forget_target(*target.entry);
    nfs_reset_directory_caches(old_directory);
    nfs_reset_directory_caches(new_directory);

    if (int error = rename_call(old_directory, old_entry, *target.entry)) {
        if (target.hidden)
            unhide(new_directory, new_entry, *target.entry);
        return error;
    }
    bool directory = old_entry.inode && old_entry.inode->is_directory();
    if (!directory && !across) {
        if (target_hashed)
            d_add(*target.entry, ref<inode>{});
        d_move(old_entry, *target.entry);
    }
    return 0;
}
