// The system-wide pool of open files. A record that was released is kept for the next open.

#include "core/printk.h"
#include "file_locks.h"
#include "internal.h"
#include "vfs/path.h"

// Hands out open_file records, from the free list if it can and otherwise from the slab cache up
// to max_files. A record in use lies on in_use_files; release_file undoes the open and moves it to
// free_files, and none goes back to the slab cache. filp_close does the work of one close, which
// is flushing and dropping the owner's POSIX locks, while release_file does that of the last.
file_statistics files_stat = {.max_files = 4096};
chain<open_file, &open_file::link> in_use_files;
u32 event;
const socket_file_operations* socket_files;

namespace {

// So that the administrator can still get in when users have taken all the others.
constexpr int RESERVED_FOR_SUPERUSER = 10;

slab_cache<open_file> file_cache;
chain<open_file, &open_file::link> free_files;

open_file* reuse_free_file()
{
    // With 10 free records an ordinary user gets none and has to grow the pool, while the
    // superuser can take them down to zero.
    if (files_stat.nr_free_files <= (current->euid == 0 ? 0 : RESERVED_FOR_SUPERUSER))
        return nullptr;

    --files_stat.nr_free_files;
    return free_files.pop_front();
}

open_file* add_file_to_pool()
{
    static int reported_limit;

    if (files_stat.nr_files >= files_stat.max_files) {
        // Each limit is reported once: after a message for 4096, the next comes only when
        // max_files has been raised and reached again.
        if (files_stat.max_files > reported_limit) {
            reported_limit = files_stat.max_files;
            printk("VFS: file-max limit %d reached\n", reported_limit);
        }
        return nullptr;
    }

    open_file* file = file_cache.make(ALLOC_KERNEL);
    if (file)
        ++files_stat.nr_files;
    else
        printk("VFS: filp allocation failed\n");
    return file;
}

void return_file_to_free_list(open_file& file)
{
    file.link.unlink();
    free_files.push_front(file);
    ++files_stat.nr_free_files;
}

void make_blank(open_file& file)
{
    // Overwrites the link too, so the record must be on no list at this point.
    new (&file) open_file{.uid = current->fsuid, .gid = current->fsgid};
}

} // namespace

BOOT_CODE void filp_cache_boot_setup()
{
    if (!file_cache.create("filp"))
        panic("VFS: Cannot alloc filp SLAB cache.");
}

ref<open_file> get_empty_filp()
{
    open_file* file = reuse_free_file();
    if (!file)
        file = add_file_to_pool();
    if (!file)
        return nullptr;

    make_blank(*file);
    file->version = ++event;
    in_use_files.push_front(*file);
    return ref<open_file>::adopt(file);
}

int init_private_file(open_file& file, dentry& entry, u32 mode)
{
    make_blank(file);
    file.mode = mode;
    file.dentry = ref{&entry};
    file.operations = entry.inode->operations->default_file_operations;

    auto open = file.operation(&open_file_operations::open);
    return open ? open(file.inode(), file) : 0;
}

void __fput(open_file& file)
{
    inode& node = file.inode();
    if (auto release = file.operation(&open_file_operations::release))
        release(node, &file);
    if (file.is_writable())
        put_write_access(node);
    // The dentry goes last, because the steps above still need the inode it leads to.
    file.dentry.reset();
}

void release_file(open_file& file)
{
    // A record without a dentry was never fully opened or was cleared by put_filp, and goes
    // straight to the free list. Locks are removed before __fput, which gives up the way to the
    // inode.
    if (file.dentry) {
        if (!file.inode().locks.empty())
            remove_flock_locks_of_file(file);
        __fput(file);
    }
    return_file_to_free_list(file);
}

void put_filp(ref<open_file> file)
{
    // Without its dentry the record skips __fput, so neither release nor put_write_access runs for
    // it.
    if (file->count == 1)
        file->dentry.reset();
}

int filp_close(ref<open_file> file, descriptor_table* owner)
{
    if (file->count == 0) {
        printk("VFS: Close: file count is 0\n");
        (void)file.release();
        return 0;
    }

    auto flush = file->operation(&open_file_operations::flush);
    int result = flush ? flush(*file) : 0;
    if (file->dentry && !file->inode().locks.empty())
        remove_posix_locks_of_owner(*file, owner);
    return result;
}

bool may_remount_read_only(const superblock& super)
{
    for (open_file& file : in_use_files) {
        if (!file.dentry || file.inode().superblock != &super)
            continue;
        // An open inode without links counts as well, since its last iput will delete it from the
        // file system.
        if (file.inode().link_count == 0 || (file.inode().is_regular() && file.is_writable()))
            return false;
    }
    return true;
}
