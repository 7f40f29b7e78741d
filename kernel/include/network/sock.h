// The protocol socket record: what a family keeps for one socket, and what the RPC transports and
// server keep for their kernel sockets.
//
// Objects of the slab cache "sock". The generic fields belong to the socket layer's helpers; the
// TCP area and the family area to their owners alone. Buffers are freed from interrupts and bottom
// halves, so the charge counters, the queues and `err`/`err_soft` change with interrupts masked
// (the errors are read and cleared in one step). Protocol lookup tables are read by the network
// bottom half and change with bottom halves held off. A task that works on the sock holds the
// user lock (`lock_owned`); the bottom half never sleeps on it but queues to `backlog`. The
// callbacks run in whichever of these contexts made the event, and must not sleep.
#pragma once

#include "abi/socket.h"
#include "core/timer.h"
#include "core/wait.h"
#include "lib/byte_order.h"
#include "lib/list.h"
#include "network/skbuff.h"
#include "network/tcp_control_block.h"
#include "vfs/private_area.h"

struct dst;
struct socket;
struct tcp_bind_bucket;
struct transport_protocol_ops;

// Values of `state`, in TCP's numbering, which every family uses.
namespace sock_state {
constexpr u8 established = 1;
constexpr u8 syn_sent = 2;
constexpr u8 syn_recv = 3;
constexpr u8 fin_wait1 = 4;
constexpr u8 fin_wait2 = 5;
constexpr u8 time_wait = 6; // only of a `tcp_tw_bucket`
constexpr u8 close = 7;
constexpr u8 close_wait = 8;
constexpr u8 last_ack = 9;
constexpr u8 listen = 10;
constexpr u8 closing = 11;
} // namespace sock_state

// Sets of states are tested as masks of these.
constexpr u32 state_bit(u8 state)
{
    return 1U << state;
}

// Bits of `shutdown`.
namespace sock_shutdown {
constexpr u16 receive = 1;
constexpr u16 send = 2;
} // namespace sock_shutdown

// The bytes that the cache "sock" gives each record.
constexpr size_t SOCK_OBJECT_SIZE = 704;

// The first fields of a sock, which a TCP connection in TIME-WAIT repeats without the rest. The
// lookup tables and the port chains hold either kind through this view; `state` tells them apart.
struct sock_lookup_fields {
    list_link proto_link = {}; // on the transport's list of bound and listening socks
    chain_link port_link = {}; // on the bind chain of the local port (UDP, TCP)
    be32 dest_addr;            // of the peer
    be32 rcv_saddr;            // bound local address
    be16 dest_port;
    u16 local_port = 0;        // host order
    s32 bound_ifindex = 0;     // 0 for any interface
    chain_link hash_link = {}; // in the protocol's lookup hash, or on an `sklist_` list
    u8 state = 0;
    u8 detached = 0; // the family's own flag
    be16 src_port;
    u16 family = 0;
    u8 reuse_addr = 0; // SO_REUSEADDR

    bool is_time_wait() const { return state == sock_state::time_wait; }
};

using sock_port_chain = chain<sock_lookup_fields, &sock_lookup_fields::port_link>;
using sock_hash_chain = chain<sock_lookup_fields, &sock_lookup_fields::hash_link>;
using sock_protocol_list = list<sock_lookup_fields, &sock_lookup_fields::proto_link>;

// Room for the larger of the Unix-domain and AF_INET areas. Each family's header gives the view.
constexpr size_t SOCK_FAMILY_AREA = 56;

struct sock : sock_lookup_fields {
    u8 no_delay = 0; // TCP's Nagle mode
    s32 lock_owned = 0;
    wait_head lock_waiters;
    s32 rcv_buf = 0;                 // bytes
    wait_head* sleep = nullptr;      // the socket's `wait`; null without a socket
    struct dst* dst_cache = nullptr; // of a connected sock, holding a reference
    s32 rcv_charged = 0;
    skbuff_queue receive_queue;
    s32 snd_charged = 0;
    skbuff_queue write_queue; // TCP: sent and unacknowledged, then unsent
    s32 opt_charged = 0;      // by `sock_kmalloc`
    be32 saddr;               // to send from
    u32 alloc_mask = 0;       // for this sock's buffers
    s32 snd_buf = 0;          // bytes
    union {
        struct sock* link_prev = nullptr; // the family's
        tcp_bind_bucket* bind_bucket;     // TCP's: of the local port
    };
    u8 dead = 0; // no socket any more: the default callbacks do nothing
    u8 done = 0; // the family's: the receive side is finished
    u8 urg_inline = 0;
    u8 keepalive = 0;
    u8 linger = 0;
    u8 destroy = 0; // the family's: destroy it when the last buffer goes
    u8 no_check = 0;
    u8 broadcast = 0;
    u8 bsd_compat = 0;
    u8 debug = 0;
    u8 rcv_tstamp = 0;
    pid_t async_owner = 0;               // of SIGIO and SIGURG: a pid, or minus a process group
    u32 linger_time = 0;                 // seconds
    s32 hash_index = 0;                  // the family's
    struct sock* pair = nullptr;         // the Unix-domain peer
    list<skbuff, &skbuff::link> backlog; // arrived while a task held the user lock
    skbuff_queue error_queue;
    transport_protocol_ops* prot = nullptr; // AF_INET's
    u16 shutdown = 0;                       // `sock_shutdown` bits
    tcp_control_block tcp;
    s32 err = 0;      // pending hard error, positive
    s32 err_soft = 0; // pending soft error, positive
    u16 ack_backlog = 0;
    u16 max_ack_backlog = 0;
    u32 priority = 0;
    u16 type = 0; // of the socket
    u8 local_route = 0;
    u8 protocol = 0;
    credentials peer_cred = {};
    void* destruct_hook = nullptr; // `kmalloc` memory that the default destructor frees
    private_area<SOCK_FAMILY_AREA> family_area;
    s32 timeout = 0; // the family's: why `timer` runs
    timer_entry timer;
    time_value stamp = {};           // of the last buffer received
    struct socket* socket = nullptr; // null once orphaned
    void* user_data = nullptr;       // the owner's; the RPC transports keep theirs here
    void (*state_change)(sock& sk) = nullptr;
    void (*data_ready)(sock& sk, int bytes) = nullptr;
    void (*write_space)(sock& sk) = nullptr;
    void (*error_report)(sock& sk) = nullptr;
    int (*backlog_rcv)(sock& sk, skbuff& buffer) = nullptr;
    void (*destruct)(sock& sk) = nullptr; // run by `sk_free`
};
static_assert(sizeof(sock) <= SOCK_OBJECT_SIZE);

// A member of a lookup chain that is not in TIME-WAIT.
inline sock& sock_of(sock_lookup_fields& fields)
{
    return static_cast<sock&>(fields);
}
