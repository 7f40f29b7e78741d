// Socket descriptors: the operations of their open files, the hooks through which the file layer
// hands over vector I/O and fcntl, and asynchronous notice of their owners.
//
// Each open file of a socket is the one that `socket::file` names. The async list changes under
// the sock's user lock. Only tasks come here, but for `sock_wake_async`, which may be called from
// a bottom half.

#include "core/printk.h"
#include "cpu_board/user_access.h"
#include "network/sock_helpers.h"
#include "network/socket_layer.h"
#include "vfs/dentry.h"
#include "vfs/descriptors.h"
#include "vfs/fasync.h"

namespace {

// Makes a socket usable as an open file. `socket_map_descriptor` builds a file over the socket's
// inode and installs it; read, write and vector I/O on that file become messages for
// `sock_recvmsg` and `sock_sendmsg`, while poll, ioctl and fcntl go to the family through `ops`.
// In the other direction `socki_lookup` turns a descriptor into its socket and leaves the caller
// holding the file. `socket_file_fasync` keeps the list that `sock_wake_async` signals, and
// `sock_close` takes the file off it before releasing the socket.
unsigned dont_wait_of(const open_file& file)
{
    return file.is_nonblocking() ? MSG_DONTWAIT : 0;
}

socket& socket_of_file(open_file& file)
{
    return socket_of(file.inode());
}

// The message only points at `piece`, which therefore has to outlive it.
msghdr one_piece_message(iovec& piece)
{
    return {.iov = address_of(&piece), .iov_count = 1};
}

s64 socket_file_seek(open_file&, s64, unsigned)
{
    return -ESPIPE;
}

long socket_file_read(open_file& file, user_ptr<char> buffer, size_t size, s64& position)
{
    // A call that brings its own position, such as pread, passes a different variable. A socket
    // has no positions, so only the file's own is accepted.
    if (&position != &file.position)
        return -ESPIPE;
    if (size == 0)
        return 0;
    iovec piece = {.base = buffer.address(), .len = size};
    msghdr message = one_piece_message(piece);
    return sock_recvmsg(socket_of_file(file), message, message_length(size), dont_wait_of(file));
}

long socket_file_write(open_file& file, user_ptr<const char> buffer, size_t size, s64& position)
{
    if (&position != &file.position)
        return -ESPIPE;
    // An empty write ends here and never reaches the family, so it cannot send an empty datagram.
    if (size == 0)
        return 0;
    iovec piece = {.base = buffer.address(), .len = size};
    msghdr message = one_piece_message(piece);
    // Sending takes the flags from the message, whereas receiving takes them as an argument.
    message.flags = dont_wait_of(file);
    return sock_sendmsg(socket_of_file(file), message, message_length(size));
}

unsigned socket_file_poll(open_file& file, poll_wait_table* table)
{
    socket& sock = socket_of_file(file);
    return sock.ops->poll(file, sock, table);
}

int socket_file_ioctl(inode& node, open_file&, unsigned request, unsigned long argument)
{
    socket& sock = socket_of(node);
    return sock.ops->ioctl(sock, request, argument);
}

// `socket_map_descriptor` fills in its files without calling this, so only an attempt to open the
// inode itself comes here, and it fails.
int socket_file_open(inode&, open_file&)
{
    return -ENXIO;
}

int socket_file_fasync(int descriptor, open_file& file, bool on)
{
    socket& sock = socket_of_file(file);
    // Without a sock there is no user lock to take, so the list is changed without one.
    if (!sock.sock)
        return fasync_helper(descriptor, file, on, sock.async_list) < 0 ? -ENOMEM : 0;
    sock_user_guard locked{*sock.sock};
    int result = fasync_helper(descriptor, file, on, sock.async_list);
    return result < 0 ? result : 0;
}

int sock_close(inode& node, open_file* file)
{
    // The file must leave the list before the release, or a later notice would follow an entry for
    // a file that is gone.
    if (file)
        socket_file_fasync(-1, *file, false);
    sock_release(socket_of(node));
    return 0;
}

long socket_file_vector_io(io_direction direction, inode& node, open_file& file,
                           std::span<io_vector> vector, size_t total)
{
    // The vector is handed on in place as `iovec` entries, without conversion, so size and
    // alignment must agree.
    static_assert(sizeof(io_vector) == sizeof(iovec) && alignof(io_vector) == alignof(iovec));
    msghdr message = {.iov = address_of(vector.data()), .iov_count = vector.size()};
    unsigned flags = dont_wait_of(file);
    socket& sock = socket_of(node);
    if (direction == io_direction::read)
        return sock_recvmsg(sock, message, total, flags);
    message.flags = flags;
    return sock_sendmsg(sock, message, total);
}

long socket_file_fcntl(open_file& file, unsigned command, unsigned long argument)
{
    socket& sock = socket_of_file(file);
    if (!sock.ops)
        return -EINVAL;
    return sock.ops->fcntl(sock, command, argument);
}

} // namespace

constinit const open_file_operations socket_file_ops = {
    .seek = socket_file_seek,
    .read = socket_file_read,
    .write = socket_file_write,
    .poll = socket_file_poll,
    .ioctl = socket_file_ioctl,
    .open = socket_file_open,
    .release = sock_close,
    .fasync = socket_file_fasync,
};

constinit const socket_file_operations socket_file_hooks = {
    .vector_io = socket_file_vector_io,
    .fcntl = socket_file_fcntl,
};

socket* socki_lookup(unsigned descriptor, int& error, ref<open_file>& file)
{
    // On success `file` keeps the reference that holds the socket for the caller; on both failures
    // it ends up empty.
    file = file_from_descriptor(descriptor);
    if (!file) {
        error = -EBADF;
        return nullptr;
    }
    if (!file->inode().holds_socket) {
        file.reset();
        error = -ENOTSOCK;
        return nullptr;
    }
    socket& sock = socket_of(file->inode());
    if (sock.file != file.get()) {
        printk("<3>socki_lookup: socket file changed!\n");
        sock.file = file.get();
    }
    error = 0;
    return &sock;
}

int socket_map_descriptor(inode& node)
{
    int descriptor = get_unused_fd();
    if (descriptor < 0)
        return descriptor;

    // The descriptor is already reserved, so each failure from here on has to give it back.
    ref<open_file> file = get_empty_filp();
    if (!file) {
        release_unused_fd(descriptor);
        return -ENFILE;
    }
    ref<dentry> entry = d_alloc_root(ref{&node});
    if (!entry) {
        put_filp(std::move(file));
        release_unused_fd(descriptor);
        return -ENOMEM;
    }

    file->dentry = std::move(entry);
    file->operations = &socket_file_ops;
    file->mode = file_mode::read | file_mode::write;
    file->position = 0;
    file->flags = O_RDWR;
    ++node.write_count;
    // Installed last: from then on other threads of the process can use the file, so every field
    // must be set before.
    install_descriptor(descriptor, std::move(file));
    return descriptor;
}

int sock_wake_async(socket* sock, async_wake how)
{
    if (!sock || sock->async_list.empty())
        return -1;
    switch (how) {
    case async_wake::data:
        // With a reader already waiting for the data, no signal is sent.
        if (sock->flags & socket_flag::reader_waits)
            break;
        [[fallthrough]];
    case async_wake::io:
        kill_fasync(sock->async_list);
        break;
    case async_wake::space:
        // Space is announced only if a sender ran short, which `sock_alloc_send_skb` records in
        // this flag. Clearing it keeps later freed buffers from signalling again until the next
        // shortage.
        if (!(sock->flags & socket_flag::no_space))
            break;
        sock->flags &= ~socket_flag::no_space;
        kill_fasync(sock->async_list);
        break;
    }
    return 0;
}
