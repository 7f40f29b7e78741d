// The socket layer's services: sockets made and released, families registered, messages sent and
// received through a socket's family, and socket addresses copied across the user boundary.
//
// All of it is for tasks and may sleep. Kernel callers pass messages whose vectors, names and
// control data are kernel memory, under a `kernel_segment_guard`.
#pragma once

#include "lib/ref.h"
#include "network/socket.h"
#include "vfs/file.h"

// The socket that lives in a socket inode.
inline socket& socket_of(inode& node)
{
    return node.fs_part.as<socket>();
}

// A fresh, unconnected socket in a fresh inode, or null.
socket* sock_alloc();
void sock_release(socket& sock);

int sock_create(int family, int type, int protocol, socket** result);

int sock_register(const net_family& family);
int sock_unregister(int family);

// The longest message a family is asked to move: its length is a signed 32-bit count. A longer
// read or write asks for this much.
constexpr size_t LONGEST_MESSAGE = 0x7fffffff;

inline int message_length(size_t size)
{
    return static_cast<int>(size < LONGEST_MESSAGE ? size : LONGEST_MESSAGE);
}

// Send and receive through the family, with the socket-level control data.
int sock_sendmsg(socket& sock, msghdr& message, int length);
int sock_recvmsg(socket& sock, msghdr& message, int length, unsigned flags);

// How `sock_wake_async` tells the owner. Returns 0, or -1 when nobody listens.
enum class async_wake : int { io = 0, data = 1, space = 2 };
int sock_wake_async(socket* sock, async_wake how);

// The socket of a descriptor, with a reference on its file that the caller drops through
// `file`. Null with -EBADF or -ENOTSOCK in `error`.
socket* socki_lookup(unsigned descriptor, int& error, ref<open_file>& file);

// A new descriptor with an open file for the socket's inode, or an error.
int socket_map_descriptor(inode& node);

// Copies of socket addresses, which are at most `MAX_SOCKET_ADDRESS` bytes. Each gives 0 or an
// error; the copy out stores the whole length even when it copies less.
int sockaddr_copy_in(user_ptr<const void> address, int length, void* buffer);
int sockaddr_copy_out(const void* address, int length, user_ptr<void> user_address,
                      user_ptr<int> user_length);

class proc_read;
// "sockets: used N".
int socket_count_report(proc_read& read);

extern const open_file_operations socket_file_ops;

// The vector-I/O and fcntl hooks that the file layer calls for socket files.
extern const socket_file_operations socket_file_hooks;
