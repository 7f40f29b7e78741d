// `fcntl`, and the requests of `ioctl` that hold for every file.

#include "cpu_board/user_access.h"
#include "file_locks.h"
#include "internal.h"
#include "vfs/descriptors.h"
#include "vfs/syscalls.h"

namespace {

// Carries out both calls by looking up the open file, holding a reference to it, and switching on
// the command. Close-on-exec belongs to the descriptor and is kept in the task's table, while the
// status flags and the owner are in the open_file, which duplicated descriptors share. Flag
// changes from either call meet in change_flags, so a driver hears of O_ASYNC in the same way.
// What is not handled here goes on to the socket code or to the file's own ioctl.
constexpr u32 CHANGEABLE_FLAGS = O_APPEND | O_NONBLOCK | O_ASYNC;

int set_close_on_exec(unsigned descriptor, bool on)
{
    if (on)
        current->files->close_on_exec.add(descriptor);
    else
        current->files->close_on_exec.remove(descriptor);
    return 0;
}

// Gives the flags in `which` the values that they have in `wanted`.
int change_flags(unsigned descriptor, open_file& file, u32 which, u32 wanted)
{
    // The driver is asked only if O_ASYNC is in `which` and really changes, so FIONBIO never gets
    // here. It is asked before the flags are stored, and its refusal leaves them as they were.
    if ((file.flags ^ wanted) & which & O_ASYNC)
        if (auto fasync = file.operation(&open_file_operations::fasync))
            if (int error = fasync(descriptor, file, wanted & O_ASYNC); error < 0)
                return error;

    // Bits outside `which` survive: with F_SETFL, O_RDWR | O_APPEND and a wanted O_NONBLOCK become
    // O_RDWR | O_NONBLOCK, and the access mode is untouched.
    file.flags = (file.flags & ~which) | (wanted & which);
    return 0;
}

int set_file_flags(unsigned descriptor, open_file& file, u32 wanted)
{
    // F_SETFL replaces all changeable flags at once, so leaving O_APPEND out means clearing it,
    // which would allow writes elsewhere than at the end.
    if (!(wanted & O_APPEND) && file.inode().is_append_only())
        return -EPERM;
    return change_flags(descriptor, file, CHANGEABLE_FLAGS, wanted);
}

int switch_flag(unsigned descriptor, open_file& file, u32 flag, user_ptr<const int> argument)
{
    int on;
    if (int error = user_read_value(on, argument))
        return error;
    return change_flags(descriptor, file, flag, on ? flag : 0);
}

// An interrupt must not signal the new target with the rights of whoever named the old one.
void set_owner(open_file& file, pid_t target)
{
    interrupt_guard masked;
    file.owner.pid = target;
    file.owner.uid = current->uid;
    file.owner.euid = current->euid;
}

long socket_fcntl_or(long otherwise, open_file& file, unsigned command, unsigned long argument)
{
    // `otherwise` is the whole answer for a file that is no socket: the stored pid for F_GETOWN, 0
    // to let F_SETOWN go ahead, -EINVAL for an unknown command.
    return file.inode().holds_socket ? socket_files->fcntl(file, command, argument) : otherwise;
}

// A socket keeps an owner of its own, which may refuse the change; the file's owner follows it.
long set_owner_unless_refused(open_file& file, pid_t target)
{
    long result = socket_fcntl_or(0, file, F_SETOWN, static_cast<u32>(target));
    if (result >= 0)
        set_owner(file, target);
    return result;
}

int own_ioctl(open_file& file, unsigned request, unsigned long argument)
{
    auto ioctl = file.operation(&open_file_operations::ioctl);
    return ioctl ? ioctl(file.inode(), file, request, argument) : -ENOTTY;
}

int map_file_block(inode& node, user_ptr<u32> block)
{
    if (!node.operations)
        return -EBADF;
    if (!node.operations->block_map)
        return -EINVAL;

    u32 file_block;
    if (int error = user_read_value(file_block, block))
        return error;
    // The user's word serves both ways: the block number within the file is read from it, then
    // replaced by the one that bmap finds.
    return user_write_value(bmap(node, file_block), block);
}

int regular_file_ioctl(open_file& file, unsigned request, unsigned long argument)
{
    inode& node = file.inode();
    user_ptr<u32> word{argument};
    switch (request) {
    case FIBMAP:
        return map_file_block(node, word);
    case FIGETBSZ:
        return node.superblock ? user_write_value(node.superblock->block_size, word) : -EBADF;
    case FIONREAD:
        // What is left to read from the current position: size 100 at position 40 gives 60.
        return user_write_value(static_cast<u32>(node.size - file.position), word);
    default:
        return own_ioctl(file, request, argument);
    }
}

} // namespace

long sys_fcntl(unsigned descriptor, unsigned command, unsigned long argument)
{
    ref<open_file> file = file_from_descriptor(descriptor);
    if (!file)
        return -EBADF;

    switch (command) {
    case F_DUPFD:
        // The argument is the lowest number that the duplicate may get. The reference taken above
        // moves on to the new descriptor.
        return argument < OPEN_MAX ? duplicate_descriptor(std::move(file), argument) : -EINVAL;
    case F_GETFD:
        return current->files->close_on_exec.contains(descriptor) ? FD_CLOEXEC : 0;
    case F_SETFD:
        return set_close_on_exec(descriptor, argument & FD_CLOEXEC);
    case F_GETFL:
        return file->flags;
    case F_SETFL:
        return set_file_flags(descriptor, *file, argument);
    case F_GETLK:
        return fcntl_get_lock(*file, user_ptr<lock_record>{argument});
    case F_SETLK:
    case F_SETLKW:
        // The command is passed on because it alone tells whether to wait for a conflicting lock.
        return fcntl_set_lock(descriptor, *file, command, user_ptr<lock_record>{argument});
    case F_GETSIG:
        return file->owner.signal;
    case F_SETSIG:
        if (argument == 0 || argument > SIGNAL_COUNT)
            return -EINVAL;
        file->owner.signal = argument;
        return 0;
    case F_GETOWN:
        return socket_fcntl_or(file->owner.pid, *file, command, argument);
    case F_SETOWN:
        return set_owner_unless_refused(*file, static_cast<pid_t>(argument));
    default:
        return socket_fcntl_or(-EINVAL, *file, command, argument);
    }
}

long sys_ioctl(unsigned descriptor, unsigned request, unsigned long argument)
{
    ref<open_file> file = file_from_descriptor(descriptor);
    if (!file)
        return -EBADF;

    switch (request) {
    case FIOCLEX:
    case FIONCLEX:
        return set_close_on_exec(descriptor, request == FIOCLEX);
    case FIONBIO:
        return switch_flag(descriptor, *file, O_NONBLOCK, user_ptr<int>{argument});
    case FIOASYNC:
        return switch_flag(descriptor, *file, O_ASYNC, user_ptr<int>{argument});
    default:
        // Only regular files have the block and size requests answered here; for a pipe or a
        // device, FIONREAD goes to its own ioctl, or gives -ENOTTY if it has none.
        return file->inode().is_regular() ? regular_file_ioctl(*file, request, argument)
                                          : own_ioctl(*file, request, argument);
    }
}
