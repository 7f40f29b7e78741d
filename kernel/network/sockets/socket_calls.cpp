// The socket system calls that make, name, connect and configure sockets, and the multiplexer
// that reaches all seventeen through one number.
//
// Each looks the descriptor up, holds the file for the call, and hands the request to the
// socket's family. Addresses pass through kernel buffers of the longest size, cleared first so
// that a family's short address never carries stack contents out.

#include "cpu_board/user_access.h"
#include "network/sock_helpers.h"
#include "network/socket_layer.h"
#include "network/syscalls.h"
#include "socket_in_use.h"
#include "vfs/descriptors.h"
#include "vfs/syscalls.h"

#include <array>

namespace {

// Carries the socket system calls from descriptor numbers and user pointers to the operations of a
// family. A call on an existing descriptor builds a `socket_in_use`, returns its error if there is
// no socket, and otherwise calls on while the file is held. Calls that make a socket give it a
// descriptor afterwards, and must undo by hand what was done if a later step fails.
// `sys_socketcall` copies in an array of words and finds the handler in a table indexed by call
// number, so both ways in run the same code.
struct address_buffer {
    alignas(u32) u8 bytes[MAX_SOCKET_ADDRESS] = {};

    socket_address* get() { return reinterpret_cast<socket_address*>(bytes); }
};

// A socket with a descriptor of its own; the socket is the descriptor's file's from then on.
long create_with_descriptor(int family, int type, int protocol)
{
    socket* sock = nullptr;
    if (int error = sock_create(family, type, protocol, &sock))
        return error;
    // Until this succeeds no file owns the socket, so a failure must release it directly.
    // Afterwards closing the descriptor does that.
    int descriptor = socket_map_descriptor(*sock->inode);
    if (descriptor < 0) {
        sock_release(*sock);
        return descriptor;
    }
    sock->file = current->files->find(descriptor);
    return descriptor;
}

long get_name(unsigned descriptor, user_ptr<void> address, user_ptr<int> length, bool peer)
{
    socket_in_use in_use{descriptor};
    if (!in_use.sock)
        return in_use.error;
    address_buffer name;
    // Goes in as the room in the buffer. The family gets its address, and whatever it holds
    // afterwards is the length copied out.
    int name_length = MAX_SOCKET_ADDRESS;
    socket& sock = *in_use.sock;
    if (int error = sock.ops->getname(sock, name.get(), &name_length, peer))
        return error;
    return sockaddr_copy_out(name.bytes, name_length, address, length);
}

// The new connection's socket, or an error. A connection that went away before its name could be
// read is dropped, and the next one is awaited.
long accept_one(socket& listening, unsigned file_flags, user_ptr<void> address,
                user_ptr<int> length)
{
    for (;;) {
        // Allocated before the accept, so that running out of sockets does not take a connection
        // off the listening one.
        socket* fresh = sock_alloc();
        if (!fresh)
            return -EMFILE;
        fresh->type = listening.type;
        int error = listening.ops->dup(*fresh, listening);
        // The accept goes through the fresh socket's own `ops`, so `dup` has to succeed first.
        if (error >= 0)
            error = fresh->ops->accept(listening, *fresh, file_flags);
        if (error < 0) {
            sock_release(*fresh);
            return error;
        }

        int descriptor = socket_map_descriptor(*fresh->inode);
        // The connection is already accepted here; without a descriptor nobody could reach it, so
        // it is released.
        if (descriptor < 0) {
            sock_release(*fresh);
            return descriptor;
        }
        fresh->file = current->files->find(descriptor);
        if (!address)
            return descriptor;

        address_buffer name;
        int name_length = MAX_SOCKET_ADDRESS;
        // The descriptor owns the socket by now, so it is dropped by closing the descriptor. A
        // direct release as well would release it twice.
        if (fresh->ops->getname(*fresh, name.get(), &name_length, true) < 0) {
            sys_close(descriptor);
            continue;
        }
        // The connection is made: a name that cannot be stored does not undo it.
        (void)sockaddr_copy_out(name.bytes, name_length, address, length);
        return descriptor;
    }
}

} // namespace

long sys_socket(int family, int type, int protocol)
{
    return create_with_descriptor(family, type, protocol);
}

long sys_socketpair(int family, int type, int protocol, user_ptr<int> pair)
{
    long first = create_with_descriptor(family, type, protocol);
    if (first < 0)
        return first;
    long second = create_with_descriptor(family, type, protocol);
    if (second < 0) {
        sys_close(first);
        return -EINVAL;
    }

    int error;
    {
        // The descriptors are looked up afresh because another thread sharing the table may have
        // closed or replaced one since it was made, hence -EBADF. The inner scope ends both holds
        // before the failure path closes the descriptors.
        socket_in_use one{static_cast<unsigned>(first)};
        socket_in_use two{static_cast<unsigned>(second)};
        error = one.sock && two.sock ? one.sock->ops->socketpair(*one.sock, *two.sock) : -EBADF;
        if (error >= 0) {
            // The numbers are stored only once the two are joined. A fault on the second closes
            // both, although the first number is already in user memory.
            error = user_write_value(static_cast<int>(first), pair);
            if (!error)
                error = user_write_value(static_cast<int>(second), pair + 1);
        }
    }
    if (error < 0) {
        sys_close(first);
        sys_close(second);
        return error;
    }
    return 0;
}

long sys_bind(unsigned descriptor, user_ptr<const void> address, int length)
{
    socket_in_use in_use{descriptor};
    if (!in_use.sock)
        return in_use.error;
    address_buffer name;
    // `length` is the caller's number, while the buffer has MAX_SOCKET_ADDRESS bytes, so nothing
    // may use the two together until this copy has succeeded.
    if (int error = sockaddr_copy_in(address, length, name.bytes))
        return error;
    return in_use.sock->ops->bind(*in_use.sock, name.get(), length);
}

long sys_connect(unsigned descriptor, user_ptr<const void> address, int length)
{
    socket_in_use in_use{descriptor};
    if (!in_use.sock)
        return in_use.error;
    address_buffer name;
    if (int error = sockaddr_copy_in(address, length, name.bytes))
        return error;
    // The file's flags go along because they tell whether the connect may block.
    return in_use.sock->ops->connect(*in_use.sock, name.get(), length, in_use.file->flags);
}

long sys_listen(unsigned descriptor, int backlog)
{
    socket_in_use in_use{descriptor};
    if (!in_use.sock)
        return in_use.error;
    return in_use.sock->ops->listen(*in_use.sock, backlog);
}

long sys_accept(unsigned descriptor, user_ptr<void> address, user_ptr<int> length)
{
    socket_in_use in_use{descriptor};
    if (!in_use.sock)
        return in_use.error;
    return accept_one(*in_use.sock, in_use.file->flags, address, length);
}

long sys_getsockname(unsigned descriptor, user_ptr<void> address, user_ptr<int> length)
{
    return get_name(descriptor, address, length, false);
}

long sys_getpeername(unsigned descriptor, user_ptr<void> address, user_ptr<int> length)
{
    return get_name(descriptor, address, length, true);
}

long sys_shutdown(unsigned descriptor, int how)
{
    socket_in_use in_use{descriptor};
    if (!in_use.sock)
        return in_use.error;
    return in_use.sock->ops->shutdown(*in_use.sock, how);
}

long sys_setsockopt(unsigned descriptor, int level, int name, user_ptr<const void> value,
                    int length)
{
    socket_in_use in_use{descriptor};
    if (!in_use.sock)
        return in_use.error;
    socket& sock = *in_use.sock;
    // Options at the socket level are handled in one place for all families; any other level is
    // the family's own.
    if (level == SOL_SOCKET)
        return sock_setsockopt(sock, level, name, value, length);
    return sock.ops->setsockopt(sock, level, name, value, length);
}

long sys_getsockopt(unsigned descriptor, int level, int name, user_ptr<void> value,
                    user_ptr<int> length)
{
    socket_in_use in_use{descriptor};
    if (!in_use.sock)
        return in_use.error;
    socket& sock = *in_use.sock;
    if (level == SOL_SOCKET)
        return sock_getsockopt(sock, level, name, value, length);
    return sock.ops->getsockopt(sock, level, name, value, length);
}

namespace {

template <auto Handler, typename... Parameters>
long call_with_words(const u32* words, long (*)(Parameters...))
{
    // Word i becomes parameter i. `std::bit_cast` needs equal sizes, so a handler with a parameter
    // that is not four bytes wide does not compile.
    return [&]<size_t... Index>(std::index_sequence<Index...>) {
        return Handler(std::bit_cast<Parameters>(words[Index])...);
    }(std::index_sequence_for<Parameters...>{});
}

template <auto Handler>
long dispatch(const u32* words)
{
    // The handler is passed a second time as an ordinary argument so that its parameter types can
    // be deduced.
    return call_with_words<Handler>(words, Handler);
}

struct multiplexed_call {
    long (*run)(const u32* words);
    u8 argument_bytes;
};

template <auto Handler, typename... Parameters>
consteval multiplexed_call row(long (*)(Parameters...))
{
    // The byte count follows from the signature: `sys_bind` has three parameters, so 12 bytes are
    // copied in for it.
    return {dispatch<Handler>, sizeof...(Parameters) * sizeof(u32)};
}

template <auto Handler>
consteval multiplexed_call row()
{
    return row<Handler>(Handler);
}

// A row's position is its call number, so the rows must keep the order of the `socket_call`
// values. Row 0 stands for no call, and its `run` is null.
constexpr std::array<multiplexed_call, socket_call::recvmsg + 1> MULTIPLEXED = {{
    {},
    row<sys_socket>(),
    row<sys_bind>(),
    row<sys_connect>(),
    row<sys_listen>(),
    row<sys_accept>(),
    row<sys_getsockname>(),
    row<sys_getpeername>(),
    row<sys_socketpair>(),
    row<sys_send>(),
    row<sys_recv>(),
    row<sys_sendto>(),
    row<sys_recvfrom>(),
    row<sys_shutdown>(),
    row<sys_setsockopt>(),
    row<sys_getsockopt>(),
    row<sys_sendmsg>(),
    row<sys_recvmsg>(),
}};

} // namespace

long sys_socketcall(int call, user_ptr<const u32> arguments)
{
    // Keeps the index inside the table and off the empty row, whose null `run` must not be called.
    if (call < socket_call::socket || call > socket_call::recvmsg)
        return -EINVAL;
    const multiplexed_call& chosen = MULTIPLEXED[call];
    // Words past the handler's own count stay uninitialised. That does no harm, because `run`
    // reads exactly as many words as `argument_bytes` covers.
    u32 words[6];
    if (user_copy_in(words, arguments, chosen.argument_bytes))
        return -EFAULT;
    return chosen.run(words);
}
