// What every family does with its socks: making and freeing them, charging buffers and option
// memory to them, waiting for send space, the user lock with its backlog, the socket-level
// options, the simple lists with delayed destruction, and the fillers for unsupported operations.
//
// Buffers are freed from interrupts and bottom halves, so charges change with interrupts masked.
// Everything that may sleep says so.
#pragma once

#include "network/skb_routines.h"
#include "network/sock.h"
#include "network/socket.h"

#include <utility>

// The net.core tunables, in bytes.
extern int sysctl_wmem_max;
extern int sysctl_rmem_max;
extern int sysctl_wmem_default;
extern int sysctl_rmem_default;
extern int sysctl_optmem_max;

// Space for a writer to be worth waking.
constexpr s32 SOCK_MIN_WRITE_SPACE = 2048;
constexpr s32 SOCK_MIN_SNDBUF = 2048;
constexpr s32 SOCK_MIN_RCVBUF = 256;

void sk_init();

// With `zero`, a cleared record of the family. Null when memory is short.
sock* sk_alloc(int family, unsigned mask, bool zero);
void sk_free(sock& sk);
void sock_init_data(socket* owner, sock& sk);

// The pending hard error, positive, which is cleared.
inline int sock_error(sock& sk)
{
    brief_interrupt_guard masked;
    return std::exchange(sk.err, 0);
}

// Buffers charged to the sock's send or receive allowance. Null when it is used up, unless
// forced, or when memory is short.
skbuff* sock_wmalloc(sock& sk, u32 size, bool force, unsigned mask);
skbuff* sock_rmalloc(sock& sk, u32 size, bool force, unsigned mask);
void sock_wfree(skbuff& buffer);
void sock_rfree(skbuff& buffer);
// Charges a received buffer to the sock's receive allowance and queues it on `queue`, when it fits;
// false, with nothing done, when it does not. Allowed anywhere.
bool sock_queue_charged(sock& sk, skbuff& buffer, skbuff_queue& queue);

// Option memory, within `sysctl_optmem_max` for each sock.
void* sock_kmalloc(sock& sk, size_t size, unsigned mask);
void sock_kfree_s(sock& sk, void* memory, size_t size);

// Room left in the receive allowance.
s32 sock_rspace(const sock* sk);

// A send buffer of `size` bytes, or of `fallback` bytes when that is not 0 and the larger one
// cannot be had at once. Waits for the allowance unless `dont_wait`. Null with the error. May
// sleep.
skbuff* sock_alloc_send_skb(sock& sk, u32 size, u32 fallback, bool dont_wait, int& error);

// The user lock. `lock_sock` may sleep; `release_sock` hands the backlog to `backlog_rcv`.
void lock_sock(sock& sk);
void release_sock(sock& sk);

// Holds the user lock for a scope; taking it may sleep.
class [[nodiscard]] sock_user_guard : pinned {
public:
    explicit sock_user_guard(sock& sk) : sk_(sk) { lock_sock(sk_); }
    ~sock_user_guard() { release_sock(sk_); }

private:
    sock& sk_;
};

// Simple lists through `hash_link`, changed with bottom halves held off.
void sklist_insert_socket(sock_hash_chain& list, sock& sk);
void sklist_remove_socket(sock_hash_chain& list, sock& sk);
// Frees the sock once no buffer charges it any more, looking again every 10 seconds.
void sklist_destroy_socket(sock_hash_chain* list, sock& sk);

int sock_setsockopt(socket& sock, int level, int name, user_ptr<const void> value, int length);
int sock_getsockopt(socket& sock, int level, int name, user_ptr<void> value, user_ptr<int> length);

// Fillers for the slots of `socket_ops` that a family does not support.
int sock_no_dup(socket& new_socket, socket& old_socket);
int sock_no_release(socket&, socket*);
int sock_no_bind(socket&, const socket_address*, int);
int sock_no_connect(socket&, const socket_address*, int, unsigned);
int sock_no_socketpair(socket&, socket&);
int sock_no_accept(socket&, socket&, unsigned);
int sock_no_getname(socket&, socket_address*, int*, bool);
unsigned sock_no_poll(open_file&, socket&, poll_wait_table*);
int sock_no_ioctl(socket&, unsigned, unsigned long);
int sock_no_listen(socket&, int);
int sock_no_shutdown(socket&, int);
int sock_no_setsockopt(socket&, int, int, user_ptr<const void>, int);
int sock_no_getsockopt(socket&, int, int, user_ptr<void>, user_ptr<int>);
int sock_no_fcntl(socket& sock, unsigned command, unsigned long argument);
int sock_no_sendmsg(socket&, msghdr&, int, scm_data&);
int sock_no_recvmsg(socket&, msghdr&, int, unsigned, scm_data&);
