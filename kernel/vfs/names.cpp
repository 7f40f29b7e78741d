// Making, removing and changing names.
//
// Each call looks its names up without a lock, takes the semaphores of the directories that will
// change, and then makes sure that the names are still where it found them.

#include "internal.h"
#include "locked_parent.h"
#include "vfs/path.h"
#include "vfs/syscalls.h"

namespace {

// Holds the semaphores of two inodes, which may be one and the same. Everybody takes the one at the
// higher address first, so no two tasks can wait for each other.
class [[nodiscard]] locked_pair : pinned {
public:
    locked_pair(inode& first, inode& second) : first_(first), second_(second)
    {
        bool first_is_higher = address_of(&first) > address_of(&second);
        sem_down((first_is_higher ? first : second).sem);
        // With one inode given twice, a second down would wait for ever on the semaphore that this
        // task already holds.
        if (&first != &second)
            sem_down((first_is_higher ? second : first).sem);
    }

    ~locked_pair()
    {
        sem_up(second_.sem);
        if (&first_ != &second_)
            sem_up(first_.sem);
    }

private:
    // These are plain references, so the caller's dentries must outlive the guard and keep both
    // inodes in memory until the semaphores are released.
    inode& first_;
    inode& second_;
};

// -EPERM when the file system does not have the operation.
template <typename Slot, typename... Arguments>
int call_directory(inode& directory, Slot inode_operations::* slot, Arguments&&... arguments)
{
    Slot operation = directory.operation(slot);
    return operation ? operation(directory, arguments...) : -EPERM;
}

// An existing name is reported before the rights are checked, so making one that is already there
// gives -EEXIST even where the task may not write.
int may_create(inode& directory, const dentry& entry)
{
    return entry.inode ? -EEXIST : permission(directory, MAY_WRITE | MAY_EXEC);
}

// The common part of mknod, mkdir and symlink. It locks the parent, makes sure that the entry is
// still in it, checks the rights and calls the operation in the slot. A failed lookup is passed
// on, so callers can hand in its result untested. The caller chooses in lost_race what to return
// when the entry was removed or renamed before the lock was taken.
template <typename Slot, typename... Arguments>
int add_name(const found_dentry& found, int lost_race, Slot slot, Arguments... arguments)
{
    if (!found)
        return found.error();

    locked_parent parent{*found};
    if (parent.lost_entry())
        return lost_race;
    if (int error = may_create(parent.directory(), *found))
        return error;
    return call_directory(parent.directory(), slot, *found, arguments...);
}

// Ends in create_in_dir instead of add_name, so a file system that cannot create files answers
// -EACCES here and not -EPERM.
int make_regular_file(const char* path, mode_t mode)
{
    found_dentry found = lookup_dentry(path, nullptr, lookup_flag::follow);
    if (!found)
        return found.error();

    locked_parent parent{*found};
    if (parent.lost_entry())
        return -ENOENT;
    return create_in_dir(parent.directory(), *found, S_IFREG | without_umask(mode));
}

// In a sticky directory only the owner of the victim, the owner of the directory or a task with
// the capability may remove a name. If user 0 owns the directory and user 500 the file, a plain
// task with fsuid 501 is refused, while one with fsuid 500 is not.
bool sticky_bit_forbids(const inode& directory, const inode& victim)
{
    return (directory.mode & S_ISVTX) && current->fsuid != victim.uid &&
           current->fsuid != directory.uid && !capable(capability::file_owner);
}

enum class victim_kind : u8 { directory, other };

// The caller holds the directory's semaphore. Rename uses this for the old name and also for a
// target that it replaces.
int may_delete(inode& directory, const dentry& victim, victim_kind kind)
{
    // The entry must lie in the very directory whose semaphore is held, or the lock would not keep
    // its name in place.
    if (!victim.inode || victim.parent->inode != &directory)
        return -ENOENT;
    if (int error = permission(directory, MAY_WRITE | MAY_EXEC))
        return error;

    const inode& node = *victim.inode;
    // An append-only directory may gain names but not lose them, which is why may_create has no
    // such test.
    if (directory.is_append_only() || sticky_bit_forbids(directory, node) ||
        node.is_append_only() || node.is_immutable())
        return -EPERM;

    if (kind == victim_kind::other)
        return node.is_directory() ? -EISDIR : 0;
    if (!node.is_directory())
        return -ENOTDIR;
    // For an ordinary directory both pointers lead back to itself. Once something is mounted on
    // it, mounts leads to the other root while covers stays, so the two differ and the directory
    // is busy.
    return victim.is_root() || victim.mounts != victim.covers ? -EBUSY : 0;
}

// Borrows the two directories and two entries of one rename, whose semaphores the caller holds.
// The check must succeed before perform is called, because perform uses the rename operation
// without testing that there is one.
struct rename_request {
    inode& old_directory;
    dentry& old_entry;
    inode& new_directory;
    dentry& new_entry;

    int check(victim_kind kind) const
    {
        if (int error = may_delete(old_directory, old_entry, kind))
            return error;
        if (old_directory.device != new_directory.device)
            return -EXDEV;
        // A target that exists is treated as a deletion of the same kind as the source. A file
        // therefore cannot replace a directory (-EISDIR), nor a directory a file (-ENOTDIR).
        if (int error = new_entry.inode ? may_delete(new_directory, new_entry, kind)
                                        : may_create(new_directory, new_entry))
            return error;
        return old_directory.operation(&inode_operations::rename) ? 0 : -EPERM;
    }

    int perform() const
    {
        return old_directory.operations->rename(old_directory, old_entry, new_directory, new_entry);
    }
};

int rename_directory(const rename_request& request)
{
    if (int error = request.check(victim_kind::directory))
        return error;

    // Its ".." will change.
    if (&request.old_directory != &request.new_directory)
        if (int error = permission(*request.old_entry.inode, MAY_WRITE))
            return error;

    // Two renames at once could each put its directory inside the other's.
    semaphore_guard alone{request.old_directory.superblock->rename_sem};
    // Moving /a to /a/b/c would hang the directory below itself and cut it off from the root. The
    // answer stays true until the move is done, because rename_sem is held to the end of the
    // function.
    if (is_subdir(request.new_entry, request.old_entry))
        return -EINVAL;

    // Nobody may enter a directory that is being replaced.
    bool replaces = static_cast<bool>(request.new_entry.inode);
    if (replaces)
        if (int error = d_invalidate(request.new_entry))
            return error;

    int error = request.perform();
    // The target was unhashed above and goes back on both outcomes, since after a failure its name
    // still has to be found.
    if (replaces)
        d_rehash(request.new_entry);
    if (!error)
        d_move(request.old_entry, request.new_entry);
    return error;
}

int rename_non_directory(const rename_request& request)
{
    if (int error = request.check(victim_kind::other))
        return error;
    if (int error = request.perform())
        return error;

    // Without the move the cache would go on showing the file under its old name. The flag that
    // suppresses it belongs to the file system: sys_mount masks it out of what a caller passes.
    if (!(request.old_directory.superblock->flags & MS_MOVES_DENTRIES))
        d_move(request.old_entry, request.new_entry);
    return 0;
}

} // namespace

// The caller holds the directory's semaphore and has made sure that the entry is still in it.
int create_in_dir(inode& directory, dentry& entry, mode_t mode)
{
    if (int error = may_create(directory, entry))
        return error;

    auto create = directory.operation(&inode_operations::create);
    return create ? create(directory, entry, mode) : -EACCES;
}

found_dentry do_mknod(const char* path, mode_t mode, dev_t device)
{
    found_dentry found = lookup_dentry(path, nullptr, lookup_flag::follow);
    if (int error = add_name(found, -ENOENT, &inode_operations::mknod, without_umask(mode), device))
        return error;
    return found;
}

long sys_mknod(user_path path, mode_t mode, u32 device)
{
    mode_t type = mode & S_IFMT;
    // A FIFO is the one type that needs no privilege. This is decided before the path is read, so
    // a refused caller learns nothing about the path.
    if (type == S_IFDIR || (type != S_IFIFO && !capable(capability::sys_admin)))
        return -EPERM;

    error_or<name_page> name = getname(path);
    if (!name)
        return name.error();

    // The type is taken off here and put back below. A FIFO asked for with 0666 under a umask of
    // 022 ends up as S_IFIFO with 0644.
    mode &= S_PERMISSION_BITS;
    switch (type) {
    case 0:
    case S_IFREG:
        return make_regular_file(name.value().text(), mode);
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
        return do_mknod(name.value().text(), type | mode, static_cast<dev_t>(device)).error();
    default:
        return -EINVAL;
    }
}

long sys_mkdir(user_path path, mode_t mode)
{
    // With slash_ok a path such as "new/" is accepted although nothing is there yet. Set-user and
    // set-group bits are dropped from the mode: 01777 under a umask of 022 becomes 01755.
    return add_name(lookup_user_path(path, lookup_flag::slash_ok), -EEXIST,
                    &inode_operations::mkdir, without_umask(mode & (S_ISVTX | S_ACCESS_BITS)));
}

long sys_symlink(user_path target, user_path path)
{
    // The target is only copied as text and not looked up, so a link may point to a name that does
    // not exist.
    error_or<name_page> text = getname(target);
    if (!text)
        return text.error();
    return add_name(lookup_user_path(path, 0), -ENOENT, &inode_operations::symlink,
                    text.value().text());
}

long sys_link(user_path old_path, user_path new_path)
{
    // Without the follow flag, a path that ends in a symbolic link means the link itself, which
    // then gets the second name.
    found_dentry old_entry = lookup_user_path(old_path, 0);
    if (!old_entry)
        return old_entry.error();
    found_dentry new_entry = lookup_user_path(new_path, 0);
    if (!new_entry)
        return new_entry.error();

    locked_parent parent{*new_entry};
    inode& directory = parent.directory();
    // Both lookups may give negative entries. The old one must have an inode, while the new one
    // must have none, which may_create checks next.
    if (parent.lost_entry() || !old_entry->inode)
        return -ENOENT;
    if (int error = may_create(directory, *new_entry))
        return error;

    const inode& node = *old_entry->inode;
    if (directory.device != node.device)
        return -EXDEV;

    auto link = directory.operation(&inode_operations::link);
    if (node.is_append_only() || node.is_immutable() || !link)
        return -EPERM;
    return link(*old_entry, directory, *new_entry);
}

// The caller holds the directory's semaphore. A directory as the victim is refused with -EISDIR.
int vfs_unlink(inode& directory, dentry& entry)
{
    if (int error = may_delete(directory, entry, victim_kind::other))
        return error;
    return call_directory(directory, &inode_operations::unlink, entry);
}

long sys_unlink(user_path path)
{
    found_dentry found = lookup_user_path(path, 0);
    if (!found)
        return found.error();

    locked_parent parent{*found};
    return parent.lost_entry() ? -ENOENT : vfs_unlink(parent.directory(), *found);
}

int vfs_rmdir(inode& directory, dentry& entry)
{
    // The count that sys_rmdir accounts for with its found and victim references. Anything above
    // it comes from cached children or other users.
    constexpr int callers_references = 2;

    if (int error = may_delete(directory, entry, victim_kind::directory))
        return error;
    auto rmdir = directory.operation(&inode_operations::rmdir);
    if (!rmdir)
        return -EPERM;

    // An entry that stays hashed tells the file system that the directory is in use.
    if (entry.d_count > callers_references)
        shrink_dcache_parent(entry);
    // The count is read again because pruning may have lowered it. With three unused children it
    // goes from 5 to 2, and the entry is then unhashed so that no new lookup finds it.
    if (entry.d_count == callers_references)
        d_drop(entry);
    return rmdir(directory, entry);
}

long sys_rmdir(user_path path)
{
    found_dentry found = namei_no_follow(path);
    if (!found)
        return found.error();

    // With a second reference `d_delete` leaves the victim its inode, whose semaphore is held.
    ref<dentry> victim{found.value()};
    // Taken once and kept, so that the semaphore released at the end is the one that was taken,
    // even if the victim is moved elsewhere meanwhile.
    ref<dentry> parent{victim->parent};

    // Anything but a directory will be refused, and a FIFO's writer may hold its semaphore for
    // ever.
    inode& node = *victim->inode;
    // Holding the victim's own semaphore keeps others from making names in it while it is removed.
    // For a non-directory the parent is given twice, which takes just one semaphore.
    locked_pair locked{*parent->inode, node.is_directory() ? node : *parent->inode};
    return is_still_in(*victim, *parent) ? vfs_rmdir(*parent->inode, *victim) : -ENOENT;
}

int vfs_rename(inode& old_directory, dentry& old_entry, inode& new_directory, dentry& new_entry)
{
    // Two names of the same file: the call succeeds, changes nothing and leaves both in place.
    if (old_entry.inode == new_entry.inode)
        return 0;

    rename_request request{old_directory, old_entry, new_directory, new_entry};
    // A negative old entry that gets this far takes the other branch, where may_delete answers
    // -ENOENT.
    bool moves_directory = old_entry.inode && old_entry.inode->is_directory();
    return moves_directory ? rename_directory(request) : rename_non_directory(request);
}

long sys_rename(user_path old_path, user_path new_path)
{
    found_dentry old_entry = namei_no_follow(old_path);
    if (!old_entry)
        return old_entry.error();
    // A directory may be renamed to "b/" while b does not exist. For a file the same path fails
    // with -ENOENT.
    found_dentry new_entry =
        lookup_user_path(new_path, old_entry->inode->is_directory() ? lookup_flag::slash_ok : 0);
    if (!new_entry)
        return new_entry.error();

    ref<dentry> old_parent{old_entry->parent};
    ref<dentry> new_parent{new_entry->parent};
    locked_pair locked{*old_parent->inode, *new_parent->inode};
    // Either name may have gone during the second lookup or the wait for the semaphores, and from
    // here on both stay put.
    if (!is_still_in(*old_entry, *old_parent) || !is_still_in(*new_entry, *new_parent))
        return -ENOENT;
    return vfs_rename(*old_parent->inode, *old_entry, *new_parent->inode, *new_entry);
}
