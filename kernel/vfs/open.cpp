// Opening files by name.

#include "internal.h"
#include "locked_parent.h"
#include "terminals/tty.h"
#include "vfs/descriptors.h"
#include "vfs/locks.h"
#include "vfs/path.h"
#include "vfs/syscalls.h"

namespace {

// These say how to open, and are not kept in the open file.
constexpr u32 OPENING_FLAGS = O_CREAT | O_TRUNC | O_EXCL | O_NOCTTY;

bool is_exclusive_creation(u32 flags)
{
    return (flags & O_CREAT) && (flags & O_EXCL);
}

unsigned lookup_flags_for(u32 flags)
{
    unsigned result = flags & O_DIRECTORY ? lookup_flag::directory : 0;
    if (!is_exclusive_creation(flags) && !(flags & O_NOFOLLOW))
        result |= lookup_flag::follow;
    return result;
}

// -EEXIST if the file is there, also when another task was just a little quicker.
[[gnu::noinline]] int create_file(dentry& entry, mode_t mode)
{
    if (entry.inode)
        return -EEXIST;

    locked_parent parent{entry};
    if (parent.lost_entry())
        return -ENOENT;

    return create_in_dir(parent.directory(), entry,
                         S_IFREG | without_umask(mode & S_PERMISSION_BITS));
}

bool is_device(const inode& node)
{
    return node.is_char_device() || node.is_block_device();
}

// Writing to these changes nothing in the file system that names them.
bool is_special(const inode& node)
{
    return is_device(node) || node.is_fifo() || node.is_socket();
}

int may_open(inode& node, u32 flags, unsigned needed_access)
{
    bool writes = flags & file_mode::write;
    if (node.is_symlink())
        return -ELOOP;
    if (node.is_directory() && writes)
        return -EISDIR;
    if (int error = permission(node, needed_access))
        return error;

    if (is_device(node) && node.has_mount_flag(MS_NODEV))
        return -EACCES;
    if (writes && !is_special(node) && node.is_read_only())
        return -EROFS;
    if (node.is_append_only() && ((writes && !(flags & O_APPEND)) || (flags & O_TRUNC)))
        return -EPERM;
    return 0;
}

[[gnu::noinline]] int truncate_for_open(dentry& entry)
{
    inode& node = *entry.inode;
    if (int error = get_write_access(node))
        return error;

    int error = node.has_mandatory_locking() ? has_foreign_posix_lock(node) : 0;
    if (!error)
        error = truncate_dentry(entry, 0);
    put_write_access(node);
    return error;
}

int open_entry(open_file& file, ref<dentry> entry)
{
    inode& node = *entry->inode;
    if (file.is_writable())
        if (int error = get_write_access(node))
            return error;

    file.dentry = std::move(entry);
    file.operations = node.operation(&inode_operations::default_file_operations);

    auto open = file.operation(&open_file_operations::open);
    int error = open ? open(node, file) : 0;
    if (error && file.is_writable())
        put_write_access(node);
    return error;
}

} // namespace

found_dentry open_namei(const char* path, u32 flags, mode_t mode)
{
    found_dentry found = lookup_dentry(path, nullptr, lookup_flags_for(flags));
    if (!found)
        return found;

    unsigned needed_access =
        (flags & file_mode::read ? MAY_READ : 0) | (flags & file_mode::write ? MAY_WRITE : 0);
    if (flags & O_CREAT) {
        int error = create_file(*found, mode);
        if (error == 0) {
            // The mode of a new file binds only later opens.
            needed_access = 0;
            flags &= ~O_TRUNC;
        } else if (error != -EEXIST || !found->inode || is_exclusive_creation(flags)) {
            return error;
        }
    }
    if (!found->inode)
        return -ENOENT;

    if ((flags & O_TRUNC) && is_special(*found->inode))
        flags &= ~O_TRUNC;
    if (int error = may_open(*found->inode, flags, needed_access))
        return error;
    if (flags & O_TRUNC)
        if (int error = truncate_for_open(*found))
            return error;
    return found;
}

error_or<ref<open_file>> filp_open(const char* path, u32 flags, mode_t mode)
{
    ref<open_file> file = get_empty_filp();
    if (!file)
        return -ENFILE;

    file->flags = flags;
    file->mode = file_mode::from_open_flags(flags);

    // A file that is neither readable nor writable, for ioctl alone, needs the right to both.
    u32 wanted = file->mode ? file->mode : file_mode::read | file_mode::write;
    if (flags & O_TRUNC)
        wanted |= file_mode::write;

    found_dentry found = open_namei(path, (flags & ~O_ACCMODE) | wanted, mode);
    if (int error = found ? open_entry(*file, found.take()) : found.error()) {
        put_filp(std::move(file));
        return error < 0 ? error : -EIO;
    }
    file->flags &= ~OPENING_FLAGS;
    return file;
}

long sys_open(user_path path, u32 flags, mode_t mode)
{
    error_or<name_page> name = getname(path);
    if (!name)
        return name.error();

    int descriptor = get_unused_fd();
    if (descriptor < 0)
        return descriptor;

    error_or<ref<open_file>> file = filp_open(name.value().text(), flags, mode);
    if (!file) {
        release_unused_fd(descriptor);
        return file.error();
    }
    install_descriptor(descriptor, file.take());
    return descriptor;
}

long sys_creat(user_path path, mode_t mode)
{
    return sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

// Takes the caller's terminal away from everyone who has it open.
long sys_hangup_tty()
{
    if (!capable(capability::sys_tty_config))
        return -EPERM;
    if (current->tty)
        tty_hangup_now(*current->tty);
    return 0;
}
