// The socket that a descriptor leads to, the table of a family's operations on it, and the
// registry of families.
//
// A `socket` lives in the per-kind area of its inode from `sock_alloc` until the inode goes. Only
// tasks touch it: the family sets `ops` and `sock` at creation and changes `state`; the socket
// layer owns the rest. `async_list` changes under the sock's user lock.
#pragma once

#include "abi/socket.h"
#include "core/wait.h"
#include "lib/user_ptr.h"
#include "vfs/fasync.h"

struct poll_wait_table;
struct scm_data;
struct sock;
struct socket_ops;

// Values of `socket::state`.
namespace socket_state {
constexpr s32 free = 0;
constexpr s32 unconnected = 1;
constexpr s32 connecting = 2;
constexpr s32 connected = 3;
constexpr s32 disconnecting = 4;
} // namespace socket_state

// Bits of `socket::flags`.
namespace socket_flag {
constexpr u32 accepting = 0x10000;
constexpr u32 reader_waits = 0x20000; // for data
constexpr u32 no_space = 0x40000;     // a writer found no buffer space
} // namespace socket_flag

struct socket {
    s32 state = socket_state::unconnected;
    u32 flags = 0;
    const socket_ops* ops = nullptr; // null until the family's create sets it
    struct inode* inode = nullptr;   // that holds this record
    fasync_list async_list;
    open_file* file = nullptr; // of the descriptor that refers to it
    struct sock* sock = nullptr;
    wait_head wait; // readers and writers; the sock's `sleep`
    u16 type = 0;   // SOCK_ values
    u8 pass_cred = 0;
};

// One table per family and socket type. Every slot is filled; a family puts the `sock_no_`
// fillers where it has nothing to do. Each returns 0 or a count, or a negative error.
struct socket_ops {
    s32 family;
    int (*dup)(socket& new_socket, socket& old_socket);
    int (*release)(socket&, socket* peer);
    int (*bind)(socket&, const socket_address* address, int length);
    int (*connect)(socket&, const socket_address* address, int length, unsigned file_flags);
    int (*socketpair)(socket& first, socket& second);
    int (*accept)(socket& listening, socket& new_socket, unsigned file_flags);
    int (*getname)(socket&, socket_address* address, int* length, bool peer);
    unsigned (*poll)(open_file& file, socket&, poll_wait_table* table); // events
    int (*ioctl)(socket&, unsigned command, unsigned long argument);
    int (*listen)(socket&, int backlog);
    int (*shutdown)(socket&, int how);
    int (*setsockopt)(socket&, int level, int name, user_ptr<const void> value, int length);
    int (*getsockopt)(socket&, int level, int name, user_ptr<void> value, user_ptr<int> length);
    int (*fcntl)(socket&, unsigned command, unsigned long argument);
    int (*sendmsg)(socket&, msghdr& message, int length, scm_data& control);
    int (*recvmsg)(socket&, msghdr& message, int length, unsigned flags, scm_data& control);
};

// A family as `sock_register` takes it.
struct net_family {
    s32 family;
    int (*create)(socket& socket, int protocol);
};

extern const net_family* net_families[NPROTO];
extern int sockets_in_use;
