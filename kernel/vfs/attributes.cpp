// Changing a file's mode, owner, times and size, and asking what one may do with it.

#include "core/identity.h"
#include "cpu_board/user_access.h"
#include "internal.h"
#include "lib/scope_exit.h"
#include "vfs/descriptors.h"
#include "vfs/locks.h"
#include "vfs/path.h"
#include "vfs/syscalls.h"

#include <algorithm>

namespace {

// As a mode, uid or gid: leave it as it is.
constexpr u32 UNCHANGED = ~0U;

// sys_access hands its caller's bits straight to permission(), so both sets must have the same
// values.
static_assert(R_OK == MAY_READ && W_OK == MAY_WRITE && X_OK == MAY_EXEC);

bool is_owner(const inode& node)
{
    // The test uses `fsuid`, not `uid`, so the answer changes while a real_identity_guard is
    // alive.
    return current->fsuid == node.uid;
}

// Nobody may make a program that runs in a group which is not his own.
mode_t without_foreign_set_gid(mode_t mode, gid_t group)
{
    // A mode without the bit passes as it is. Otherwise the caller must belong to the group or
    // hold the capability: 02755 for a foreign group comes back as 0755.
    bool keeps = !(mode & S_ISGID) || in_group_p(group) || capable(capability::keep_set_id);
    return keeps ? mode : mode & ~S_ISGID;
}

bool is_protected(const inode& node)
{
    return node.is_immutable() || node.is_append_only();
}

// Takes the result of a lookup unchecked, so callers can pass on what namei() gave them. A failed
// lookup is reported first, then a read-only file system, then a protected node.
int check_changeable(const found_dentry& found)
{
    if (!found)
        return found.error();
    if (found->inode->is_read_only())
        return -EROFS;
    return is_protected(*found->inode) ? -EPERM : 0;
}

int change_mode(const found_dentry& found, mode_t mode)
{
    if (int error = check_changeable(found))
        return error;

    const inode& node = *found->inode;
    // The type bits come from the node, so a caller can't change what kind of file it is: 0100644
    // with a request of 0755 becomes 0100755. UNCHANGED still goes through notify_change, with the
    // old mode, and so still sets the change time.
    attr_change change = {
        .valid = attr::mode | attr::change_time,
        .mode = mode == UNCHANGED ? node.mode : node.type() | (mode & S_PERMISSION_BITS),
    };
    return notify_change(*found, change);
}

int change_owner(const found_dentry& found, uid_t uid, gid_t gid)
{
    if (int error = check_changeable(found))
        return error;

    const inode& node = *found->inode;
    // Both ids are marked valid even when one is UNCHANGED; the old value is filled in, and
    // inode_change_ok lets an owner "change" to that.
    attr_change change = {
        .valid = attr::uid | attr::gid | attr::change_time,
        .mode = node.mode,
        .uid = uid == UNCHANGED ? node.uid : uid,
        .gid = gid == UNCHANGED ? node.gid : gid,
    };

    // Without group execute, the set-gid bit asks for mandatory locking and grants nothing.
    if (!node.is_directory() && current->fsuid != 0)
        change.mode &= ~(node.mode & S_IXGRP ? S_ISUID | S_ISGID : S_ISUID);
    // The mode is marked only if a bit was really dropped. Otherwise inode_change_ok would demand
    // ownership from a caller who has just the chown capability.
    if (change.mode != node.mode)
        change.valid |= attr::mode;
    return notify_change(*found, change);
}

int truncate_unless_locked(dentry& entry, open_file* file, s32 length)
{
    inode& node = *entry.inode;

    // A pipe's size is the count of its unread bytes.
    if (length < 0 || node.is_fifo())
        return -EINVAL;

    // A device has nothing to cut, and a node that has a size counts as damage on a disk.
    if (!node.is_regular())
        return 0;

    // The lock check covers the bytes between the old and the new size, in either direction.
    // Cutting 100 to 40 checks 60 bytes from 40; growing 100 to 150 checks 50 bytes from 100.
    s32 start = std::min(node.size, length);
    s32 end = std::max(node.size, length);
    if (int error = verify_lock_area(lock_access::write, node, file, start, end - start))
        return error;
    return truncate_dentry(entry, length);
}

// For a scope, files see the caller as its real user and group.
class [[nodiscard]] real_identity_guard : pinned {
public:
    ~real_identity_guard()
    {
        current->fsuid = uid_;
        current->fsgid = gid_;
        current->cap_effective = capabilities_;
    }

private:
    // Each exchange saves the old value and installs the real one in a single step, and the
    // destructor puts all three back. Only a caller whose real user is 0 keeps capabilities,
    // namely its permitted set; others have none for the scope.
    uid_t uid_ = std::exchange(current->fsuid, current->uid);
    gid_t gid_ = std::exchange(current->fsgid, current->gid);
    capability_set capabilities_ =
        std::exchange(current->cap_effective, current->uid == 0 ? current->cap_permitted : 0);
};

} // namespace

bool acts_as_owner(const inode& node)
{
    return is_owner(node) || capable(capability::file_owner);
}

// Checks a change before it is applied, and may edit it: the set-gid bit can be taken out of
// `change.mode`. With attr::force nothing is checked or edited. A new size isn't checked at all,
// so whoever asks for one must have settled the right to write.
int inode_change_ok(const inode& node, attr_change& change)
{
    if (change.valid & attr::force)
        return 0;

    // An owner may only name himself: if user 500 owns the file, 500 passes and 501 needs the
    // capability. For the group he may also name any that he is in.
    bool foreign_user = (change.valid & attr::uid) && !(is_owner(node) && change.uid == node.uid);
    bool foreign_group = (change.valid & attr::gid) &&
                         !(is_owner(node) && (change.gid == node.gid || in_group_p(change.gid)));
    if ((foreign_user || foreign_group) && !capable(capability::chown))
        return -EPERM;

    // Setting the times to the present isn't in this mask; sys_utime makes its own check for that
    // case.
    constexpr u32 for_owners = attr::mode | attr::access_time_given | attr::modification_time_given;
    if ((change.valid & for_owners) && !acts_as_owner(node))
        return -EPERM;

    // If the same request changes the group, the set-gid bit is judged by the new one.
    if (change.valid & attr::mode)
        change.mode =
            without_foreign_set_gid(change.mode, change.valid & attr::gid ? change.gid : node.gid);
    return 0;
}

// Applies the fields marked in `valid` without checking any right; that must have been done
// before.
void inode_setattr(inode& node, const attr_change& change)
{
    if (change.valid & attr::uid)
        node.uid = change.uid;
    if (change.valid & attr::gid)
        node.gid = change.gid;
    if (change.valid & attr::size)
        node.size = change.size;
    if (change.valid & attr::access_time)
        node.access_time = change.access_time;
    if (change.valid & attr::modification_time)
        node.modification_time = change.modification_time;
    if (change.valid & attr::change_time)
        node.change_time = change.change_time;
    // This has to follow the change of group, because `node.gid` must already be the new one when
    // the set-gid bit is judged.
    if (change.valid & attr::mode)
        node.mode = without_foreign_set_gid(change.mode, node.gid);
    mark_inode_dirty(node);
}

int notify_change(dentry& entry, attr_change& change)
{
    // Times that the caller didn't give are all set to this same second. They are filled in even
    // if unmarked, since `valid` decides what is stored.
    change.change_time = current_second();
    if (!(change.valid & attr::access_time_given))
        change.access_time = change.change_time;
    if (!(change.valid & attr::modification_time_given))
        change.modification_time = change.change_time;

    inode& node = *entry.inode;
    // A file system with its own operation takes over completely: neither inode_change_ok nor
    // inode_setattr is called here for it.
    if (node.superblock)
        if (auto notify = node.superblock->operation(&superblock_operations::notify_change))
            return notify(entry, change);

    if (int error = inode_change_ok(node, change))
        return error;
    inode_setattr(node, change);
    return 0;
}

int truncate_dentry(dentry& entry, s32 length)
{
    if (length < 0)
        return -EINVAL;

    inode& node = *entry.inode;
    // The semaphore is held from the change of size until the file system has cut its blocks, so
    // the caller must not hold it already.
    semaphore_guard locked{node.sem};
    attr_change change = {.valid = attr::size | attr::change_time, .size = length};
    if (int error = notify_change(entry, change))
        return error;

    // The size is changed first, so that a refusal leaves the contents alone. Only then are the
    // pages dropped, and last the file system's own storage.
    vmtruncate(node, length);
    if (auto truncate = node.operation(&inode_operations::truncate))
        truncate(node);
    return 0;
}

long sys_chmod(user_path path, mode_t mode)
{
    return change_mode(namei(path), mode);
}

long sys_fchmod(unsigned descriptor, mode_t mode)
{
    return change_mode(dentry_from_descriptor(descriptor), mode);
}

long sys_chown(user_path path, uid_t uid, gid_t gid)
{
    return change_owner(namei(path), uid, gid);
}

long sys_lchown(user_path path, uid_t uid, gid_t gid)
{
    // A symbolic link at the end of the path is changed itself, while sys_chown goes on to its
    // target.
    return change_owner(namei_no_follow(path), uid, gid);
}

long sys_fchown(unsigned descriptor, uid_t uid, gid_t gid)
{
    return change_owner(dentry_from_descriptor(descriptor), uid, gid);
}

long sys_truncate(user_path path, s32 length)
{
    found_dentry found = namei(path);
    if (!found)
        return found.error();

    inode& node = *found->inode;
    if (node.is_directory())
        return -EACCES;
    if (int error = permission(node, MAY_WRITE))
        return error;
    if (int error = check_changeable(found))
        return error;
    if (int error = get_write_access(node))
        return error;

    // Set up only after get_write_access has succeeded, so that a refusal isn't given back. From
    // here on each return releases the access, after the truncation is over.
    scope_exit written{[&] { put_write_access(node); }};
    return truncate_unless_locked(*found, nullptr, length);
}

long sys_ftruncate(unsigned descriptor, s32 length)
{
    ref<open_file> file = file_from_descriptor(descriptor);
    if (!file)
        return -EBADF;
    // The right to write was settled when the file was opened, so the descriptor's mode is asked
    // and not permission().
    if (file->inode().is_directory() || !file->is_writable())
        return -EACCES;
    if (is_protected(file->inode()))
        return -EPERM;
    return truncate_unless_locked(*file->dentry, file.get(), length);
}

long sys_utime(user_path path, user_ptr<const file_times> times)
{
    found_dentry found = namei(path);
    if (!found)
        return found.error();

    inode& node = *found->inode;
    if (node.is_read_only())
        return -EROFS;

    // Without `times` all three become the present, which the owner may always ask for and others
    // may if they can write the file. Given times set the two extra bits, which bring in the
    // ownership test of inode_change_ok.
    attr_change change = {.valid = attr::access_time | attr::modification_time | attr::change_time};
    if (times) {
        file_times given;
        if (int error = user_read_value(given, times))
            return error;
        change.valid |= attr::access_time_given | attr::modification_time_given;
        change.access_time = given.access_time;
        change.modification_time = given.modification_time;
    } else if (!is_owner(node)) {
        if (int error = permission(node, MAY_WRITE))
            return error;
    }
    return notify_change(*found, change);
}

long sys_access(user_path path, unsigned mode)
{
    if (mode & ~(R_OK | W_OK | X_OK))
        return -EINVAL;

    // Must come before the lookup, so that the directories on the path are also searched as the
    // real user.
    real_identity_guard as_real_user;
    found_dentry found = namei(path);
    if (!found)
        return found.error();
    if (int error = permission(*found->inode, mode))
        return error;
    return (mode & W_OK) && found->inode->is_read_only() ? -EROFS : 0;
}
