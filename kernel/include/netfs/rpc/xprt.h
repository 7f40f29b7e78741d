// RPC transports: the socket over which a client's calls go, its request slots, and the state of
// a stream's record marking in both directions.
//
// The sock's callbacks, which run in the network bottom half, match replies to slots and wake the
// tasks; they and the tasks meet with bottom halves held off. Slots are handed out by the
// congestion window, which admits at most 16 requests, so one of the 17 always stays free.
#pragma once

#include "abi/inet.h"
#include "lib/byte_order.h"
#include "netfs/rpc/sched.h"

struct rpc_transport;
struct skbuff;
struct sock;
struct socket;

// How long to wait for a reply, and how that grows. Times are ticks.
struct rpc_retry_policy {
    u32 current = 0;
    u32 initial = 0;
    u32 maximum = 0; // 0 for none
    u32 increment = 0;
    u32 slot_wait = 0;  // for a free slot
    s16 retries = 0;    // minor timeouts left before a major one
    u8 exponential = 0; // double rather than add
};
static_assert(sizeof(rpc_retry_policy) == 24);

constexpr unsigned RPC_MAX_SEGMENTS = 8;

struct rpc_segment {
    void* base;
    u32 len;
};

struct rpc_buffer_area {
    rpc_segment segments[RPC_MAX_SEGMENTS] = {};
    u32 count = 0;
    u32 length = 0; // in all; of a receive area, the reply's once it came
};

// Zero while free.
struct rpc_request_slot {
    rpc_transport* transport = nullptr;
    rpc_retry_policy timeout; // the transport's, advanced for this request
    rpc_buffer_area send;     // what `xprt_transmit` sends
    rpc_buffer_area receive;  // where the reply goes
    rpc_call_task* task = nullptr;
    u32 xid = 0;                      // as the header carries it; 0 while free
    rpc_request_slot* next = nullptr; // on the free list
    u8 received = 0;                  // the reply is complete
    u8 damaged = 0; // reply bytes were copied over it: encode it again before a resend
};

// Ends the call's message at `end`, as an encoder must: the send length and that of its first
// segment.
inline void rpc_end_message(rpc_request_slot& request, const be32* end)
{
    auto length = static_cast<u32>(reinterpret_cast<const u8*>(end) -
                                   static_cast<const u8*>(request.send.segments[0].base));
    request.send.length = length;
    request.send.segments[0].len = length;
}

constexpr unsigned RPC_SLOT_COUNT = 17;
constexpr u32 RPC_CONGESTION_UNIT = 256; // of `congestion`, per request outstanding
constexpr u32 RPC_MAX_CONGESTION_WINDOW = 16 * RPC_CONGESTION_UNIT;

// The top bit of a record mark ends the record; the others count the fragment's bytes.
constexpr u32 RPC_LAST_FRAGMENT = 0x80000000;

struct rpc_transport {
    rpc_transport* link = nullptr;    // not used by this layer
    chain_link pending_link = {};     // on the list of streams with input to read
    struct open_file* file = nullptr; // null: a file-backed socket goes with its file
    struct socket* socket = nullptr;
    struct sock* sock = nullptr;
    rpc_retry_policy timeout;
    inet_socket_address address; // of the server
    s32 protocol = 0;            // IPPROTO_UDP or IPPROTO_TCP
    u32 congestion = 0;
    u32 congestion_window = RPC_CONGESTION_UNIT;
    u32 congestion_time = 0; // ticks
    rpc_task_queue sending;
    rpc_task_queue pending;
    rpc_task_queue backlog;
    rpc_task_queue reconnect;
    rpc_request_slot* free = nullptr;
    rpc_request_slot slots[RPC_SLOT_COUNT];
    u8 connected = 0;
    u8 write_space = 0;
    u16 shutdown : 1 = 0;
    u16 no_congestion : 1 = 0;
    u16 stream : 1 = 0;
    u16 more_fragments : 1 = 0; // of the record being read
    u16 connecting : 1 = 0;
    u16 : 11;
    // Reading a stream.
    u32 record_mark = 0; // as read, then the fragment's length
    u32 record_xid = 0;
    rpc_request_slot* receiving = nullptr; // being filled
    rpc_segment receive_segments[RPC_MAX_SEGMENTS] = {};
    u32 record_length = 0;
    u32 fragment_offset = 0; // consumed of the current fragment, with its mark
    u32 copied = 0;          // into the request
    // Writing a stream.
    rpc_buffer_area send_area; // what remains
    rpc_call_task* sender = nullptr;
    u32 sent = 0;
    // The sock's own, put back when the transport lets it go.
    void (*old_data_ready)(struct sock& sk, int bytes) = nullptr;
    void (*old_state_change)(struct sock& sk) = nullptr;
    void (*old_write_space)(struct sock& sk) = nullptr;

    bool on_pending_list() const { return pending_link.linked(); }
};

rpc_transport* xprt_create_proto(int protocol, const inet_socket_address& address,
                                 const rpc_retry_policy* policy);
socket* xprt_create_socket(int protocol, const inet_socket_address* address);
rpc_transport* xprt_build(socket& sock, int protocol, const inet_socket_address& address,
                          const rpc_retry_policy* policy);
void xprt_set_timeout(rpc_retry_policy& policy, s16 retries, u32 increment);
void xprt_standard_timeout(rpc_retry_policy& policy, int protocol);
void xprt_destroy(rpc_transport& transport);
void xprt_release_socket(rpc_transport& transport);
void xprt_stop(rpc_transport& transport);

// For the call state machine; each sets the task's status.
int xprt_reserve(rpc_call_task& task);
void xprt_transmit(rpc_call_task& task);
void xprt_receive(rpc_call_task& task);
void xprt_reconnect(rpc_call_task& task);
void xprt_return_slot(rpc_call_task& task);

// Returns the retries that were left: non-zero for a minor timeout.
int xprt_adjust_timeout(rpc_retry_policy& policy);
