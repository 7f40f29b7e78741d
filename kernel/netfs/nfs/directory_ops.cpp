// Names in an NFS directory: looking them up, deciding when a cached dentry must be asked about
// again, and making and removing entries on the server. Every change made here drops the
// directory's cached pages and page starts.
//
// Runs in tasks, under the directory's semaphore for changes, and sleeps in its calls.

#include "abi/errno.h"
#include "core/clock.h"
#include "core/printk.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "netfs/nfs/nfs_proc.h"
#include "nfs_internal.h"
#include "vfs/path.h"

namespace {

// Connects the VFS's directory operations to NFS calls and keeps the dentries in step with the
// answers. A lookup gives the dentry a handle record, asks the server and binds the inode, or
// caches the name as absent; later uses go through nfs_lookup_validate, which trusts the dentry
// for a while and then repeats the lookup. The changing operations drop the directory's caches
// before they call the server, so a later listing is fetched anew whether the call succeeds or
// not. Calls name an entry by its parent's handle and its text, so the parent's handle record must
// exist.
constexpr u32 NEGATIVE_TRUST_OLD = 30 * HZ; // in a directory unchanged for a while
constexpr u32 NEGATIVE_TRUST_NEW = 1 * HZ;  // in one changed lately
constexpr s32 DIRECTORY_SETTLED = 300;      // seconds without a change
constexpr s32 LAST_COMPONENT_DOUBT = 900;   // seconds since a change that make it ask again
constexpr mode_t SYMLINK_MODE = S_IFLNK | 0777;

nfs_fh& fh_of(const dentry& entry)
{
    return *nfs_dentry_fh(entry);
}

const char* text_of(const dentry& entry)
{
    return entry.name.text;
}

u32 length_of(const dentry& entry)
{
    return entry.name.length;
}

// Gives the dentry a handle record and the NFS operations. -ENOMEM without one.
int prepare(dentry& entry)
{
    // A dentry prepared before keeps its record; nfs_dentry_release frees it.
    if (!entry.fs_data) {
        entry.fs_data = kmem_cache_alloc(nfs_fh_cache, ALLOC_KERNEL);
        if (!entry.fs_data)
            return -ENOMEM;
    }
    entry.operations = &nfs_dentry_ops;
    return 0;
}

void report_busy(const char* who, dentry& entry, inode& node)
{
    // A directory counts as busy with more than one user, another inode with more users than
    // links: 3 users of a file with 2 links are reported. This only logs and changes nothing.
    bool busy = node.is_directory() ? node.use_count > 1 : node.use_count > node.link_count;
    if (!busy)
        return;
    printk("%s: %.*s/%.*s ino=%ld in use, count=%d, nlink=%d\n", who,
           static_cast<int>(entry.parent->name.length), entry.parent->name.text,
           static_cast<int>(entry.name.length), entry.name.text, static_cast<long>(node.number),
           node.use_count, node.link_count);
    for (dentry& alias : node.aliases)
        printk("show_dentry: %.*s/%.*s, d_count=%d%s\n",
               static_cast<int>(alias.parent->name.length), alias.parent->name.text,
               static_cast<int>(alias.name.length), alias.name.text, alias.d_count,
               alias.is_hashed() ? "" : "(unhashed)");
}

// Binds a dentry to what the server just made. -EACCES when no inode can be had.
int nfs_instantiate(dentry& entry, const nfs_fh& fh, const nfs_attr_block& attributes)
{
    ref<inode> node = nfs_fhget(entry, fh, attributes);
    if (!node)
        return -EACCES;
    report_busy("nfs_lookup", entry, *node);
    d_instantiate(entry, std::move(node));
    nfs_renew_dentry(entry);
    return 0;
}

int create_entry(inode& directory, dentry& entry, const nfs_attr_update& update)
{
    if (int error = prepare(entry)) {
        d_drop(entry);
        return error;
    }
    // Done before the call, because the server may have made the entry even when an error comes
    // back.
    nfs_reset_directory_caches(directory);
    nfs_fh fh;
    nfs_attr_block attributes;
    int error = nfs_proc_create(nfs_server(directory), fh_of(*entry.parent), text_of(entry),
                                length_of(entry), update, fh, attributes);
    if (!error)
        error = nfs_instantiate(entry, fh, attributes);
    // This also covers a file that was created but got no inode here; unhashing the name makes the
    // next lookup ask the server.
    if (error)
        d_drop(entry);
    return error;
}

int nfs_create(inode& directory, dentry& entry, mode_t mode)
{
    nfs_attr_update update;
    update.mode = mode;
    return create_entry(directory, entry, update);
}

int nfs_mknod(inode& directory, dentry& entry, mode_t mode, dev_t device)
{
    nfs_attr_update update;
    update.mode = mode;
    mode_t type = mode & S_IFMT;
    // The NFS version 2 create call has no field for a device number, so it travels in the size.
    // Other types leave the size unset.
    if (type == S_IFCHR || type == S_IFBLK)
        update.size = device;
    return create_entry(directory, entry, update);
}

int nfs_mkdir(inode& directory, dentry& entry, mode_t mode)
{
    nfs_attr_update update;
    update.mode = mode | S_IFDIR;
    // Never bound here: the next lookup fetches the new directory.
    d_drop(entry);
    nfs_reset_directory_caches(directory);
    nfs_fh fh;
    nfs_attr_block attributes;
    int error = nfs_proc_mkdir(nfs_server(directory), fh_of(*entry.parent), text_of(entry),
                               length_of(entry), update, fh, attributes);
    // The new directory's ".." is one more link to its parent; this keeps the local count right
    // until attributes are fetched again.
    if (!error)
        ++directory.link_count;
    return error;
}

int nfs_rmdir(inode& directory, dentry& entry)
{
    if (entry.inode && entry.inode->use_count > 1)
        printk("nfs_rmdir: %.*s/%.*s inode busy?? i_count=%d, i_nlink=%d\n",
               static_cast<int>(entry.parent->name.length), entry.parent->name.text,
               static_cast<int>(entry.name.length), entry.name.text, entry.inode->use_count,
               entry.inode->link_count);
    nfs_reset_directory_caches(directory);
    int error = nfs_proc_rmdir(nfs_server(directory), fh_of(*entry.parent), text_of(entry),
                               length_of(entry));
    if (!error) {
        d_drop(entry);
        // The count may already have been refreshed to 0, and decrementing it then would wrap or
        // go negative.
        if (directory.link_count)
            --directory.link_count;
    }
    return error;
}

int nfs_symlink(inode& directory, dentry& entry, const char* target)
{
    size_t length = strlen(target);
    if (length > NFS_MAXPATHLEN)
        return -ENAMETOOLONG;
    if (entry.inode)
        printk("nfs_proc_symlink: %.*s/%.*s not negative!\n",
               static_cast<int>(entry.parent->name.length), entry.parent->name.text,
               static_cast<int>(entry.name.length), entry.name.text);
    nfs_attr_update update;
    update.mode = SYMLINK_MODE;
    // The symlink call hands back no handle or attributes to bind, so the name is unhashed and
    // found by a later lookup.
    d_drop(entry);
    nfs_reset_directory_caches(directory);
    int error = nfs_proc_symlink(nfs_server(directory), fh_of(*entry.parent), text_of(entry),
                                 length_of(entry), target, static_cast<u32>(length), update);
    if (error == -EEXIST)
        printk("nfs_proc_symlink: %.*s/%.*s already exists??\n",
               static_cast<int>(entry.parent->name.length), entry.parent->name.text,
               static_cast<int>(entry.name.length), entry.name.text);
    if (!error)
        nfs_renew_dentry(*entry.parent);
    return error;
}

int nfs_link(dentry& old_entry, inode& directory, dentry& new_entry)
{
    // The new name is not bound to the old inode here; a later lookup does that, and only the link
    // count is adjusted on success.
    d_drop(new_entry);
    nfs_reset_directory_caches(directory);
    int error = nfs_proc_link(nfs_server(directory), fh_of(old_entry), fh_of(*new_entry.parent),
                              text_of(new_entry), length_of(new_entry));
    if (!error && old_entry.inode)
        ++old_entry.inode->link_count;
    return error;
}

// Drops what a failed revalidation leaves untrustworthy.
bool invalid(dentry& entry)
{
    if (inode* parent = entry.parent->inode.get())
        nfs_reset_directory_caches(*parent);
    if (entry.inode && entry.inode->is_directory())
        nfs_reset_directory_caches(*entry.inode);
    // Always false, so that a validation can end with a return of this call.
    return false;
}

bool still_fresh(const dentry& entry, u32 trust)
{
    // The signed difference stays right when jiffies wraps. Checked at 1000 with a trust of 500,
    // an entry is fresh up to and including 1500; at 1501 the result is -1.
    return static_cast<s32>(entry.revalidation_time + trust - jiffies) >= 0;
}

bool nfs_lookup_validate(dentry& entry, unsigned lookup_flags)
{
    inode* parent = entry.parent->inode.get();
    // Without a parent inode the age is 0, which counts as just changed and gives the shortest
    // trust.
    s32 parent_age = parent ? current_second() - parent->modification_time : 0;
    if (!entry.inode) {
        // A missing name is believed for 30 seconds if the directory last changed 400 seconds ago,
        // but for 1 second if it changed 10 seconds ago, since the name may have appeared since.
        u32 trust = parent_age >= DIRECTORY_SETTLED ? NEGATIVE_TRUST_OLD : NEGATIVE_TRUST_NEW;
        return still_fresh(entry, trust) || invalid(entry);
    }
    inode& node = *entry.inode;
    if (is_bad_inode(node))
        return invalid(entry);
    // The root has no name in a parent to look up.
    if (entry.is_root())
        return true;

    u32 trust = nfs_info(node).attribute_timeout;
    // The last component of a path is what the caller will act on, so it is asked about again if
    // the directory changed within 900 seconds: a change 600 seconds ago sets the trust to 0.
    // Components in the middle keep the attribute time-out.
    if (!(lookup_flags & lookup_flag::more) && parent_age < LAST_COMPONENT_DOUBT)
        trust = 0;
    if (still_fresh(entry, trust))
        return true;

    nfs_fh fh;
    nfs_attr_block attributes;
    if (nfs_proc_lookup(nfs_server(node), fh_of(*entry.parent), text_of(entry), length_of(entry),
                        fh, attributes))
        return invalid(entry);
    bool same_handle = !memcmp(fh.data, fh_of(entry).data, sizeof fh.data);
    // Another file id means the name now belongs to another file. A new handle for the same file
    // id is tolerated while someone else holds the dentry, which then keeps its old handle.
    if (attributes.fileid != node.number || (!same_handle && entry.d_count <= 1))
        return invalid(entry);
    nfs_renew_dentry(entry);
    nfs_refresh_inode(node, attributes);
    return true;
}

void nfs_dentry_release(dentry& entry)
{
    if (nfs_fh* fh = nfs_dentry_fh(entry))
        kmem_cache_free(nfs_fh_cache, fh);
    entry.fs_data = nullptr;
}

} // namespace

// Returns null on success, meaning that the dentry passed in is the one to use. A name the server
// does not know is a success too: the dentry is added without an inode. Other errors add nothing.
error_or<ref<dentry>> nfs_lookup(inode& directory, dentry& entry)
{
    if (entry.name.length > NFS_MAXNAMLEN)
        return -ENAMETOOLONG;
    // Done before the outcome is known, as a negative dentry also needs the operations to be
    // revalidated later.
    if (int error = prepare(entry))
        return error;

    nfs_fh fh;
    nfs_attr_block attributes;
    int error = nfs_proc_lookup(nfs_server(directory), fh_of(*entry.parent), text_of(entry),
                                length_of(entry), fh, attributes);
    ref<inode> node;
    if (!error) {
        node = nfs_fhget(entry, fh, attributes);
        if (!node)
            return -EACCES;
        report_busy("nfs_lookup", entry, *node);
    } else if (error != -ENOENT) {
        return error;
    }
    // After -ENOENT the node is still null, which makes this a negative entry; renewing it starts
    // the period for which nfs_lookup_validate trusts it.
    d_add(entry, std::move(node));
    nfs_renew_dentry(entry);
    return nullptr;
}

constinit const dentry_cache_operations nfs_dentry_ops = {
    .revalidate = nfs_lookup_validate,
    .on_delete = nfs_dentry_delete,
    .release = nfs_dentry_release,
};

constinit const inode_operations nfs_dir_inode_ops = {
    .default_file_operations = &nfs_dir_file_ops,
    .create = nfs_create,
    .lookup = nfs_lookup,
    .link = nfs_link,
    .unlink = nfs_unlink,
    .symlink = nfs_symlink,
    .mkdir = nfs_mkdir,
    .rmdir = nfs_rmdir,
    .mknod = nfs_mknod,
    .rename = nfs_rename,
    .revalidate = nfs_revalidate_if_aged,
};
