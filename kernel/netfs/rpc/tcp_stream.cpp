// RPC over TCP: reading records off the stream, in `rpciod`; the sock's callbacks, which hand the
// reading to `rpciod` and follow the connection; and reconnection.
//
// A record is one or more fragments, each after a mark word; the first carries the XID by which
// its request is found. The reader runs only in `rpciod`, so one at a time for each transport; the
// callbacks run in the network bottom half.

#include "abi/errno.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "cpu_board/user_access.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"
#include "network/sock.h"
#include "network/socket_layer.h"
#include "rpciod_internal.h"
#include "transport_internal.h"

#include <algorithm>

namespace {

constexpr u32 MARK_SIZE = 4;
constexpr u32 FIRST_HEADER_SIZE = 8; // the mark and the XID
constexpr u32 SKIP_CHUNK = 64;
constexpr int RECORDS_PER_TURN = 51;
constexpr u32 CONNECT_WAIT = 60 * HZ;
constexpr u32 RECONNECT_RETRY = 30 * HZ;

// Transports whose socket has input for `rpciod`.
chain<rpc_transport, &rpc_transport::pending_link> input_pending;

// Reads without waiting. Ending the stream where bytes were asked for is a lost connection.
int stream_read(rpc_transport& transport, iovec* vectors, u32 count, u32 length)
{
    if (!transport.socket)
        return -ENOTCONN;
    msghdr message = {.iov = address_of(vectors), .iov_count = count, .flags = MSG_DONTWAIT};
    int result;
    {
        kernel_segment_guard kernel;
        result = sock_recvmsg(*transport.socket, message, static_cast<int>(length), MSG_DONTWAIT);
    }
    if (result == 0 && length)
        return -ENOTCONN;
    return result;
}

int stream_read(rpc_transport& transport, void* buffer, u32 length)
{
    iovec vector = {.base = address_of(buffer), .len = length};
    return stream_read(transport, &vector, 1, length);
}

u32 fragment_length(const rpc_transport& transport)
{
    return transport.record_mark;
}

u32 header_size(const rpc_transport& transport)
{
    return transport.record_length || transport.receiving ? MARK_SIZE : FIRST_HEADER_SIZE;
}

// The mark and, in the first fragment, the XID. Returns 0 when complete.
int read_header(rpc_transport& transport)
{
    static_assert(offsetof(rpc_transport, record_xid) ==
                  offsetof(rpc_transport, record_mark) + MARK_SIZE);
    u32 wanted = header_size(transport);
    if (transport.fragment_offset >= wanted)
        return 0;
    auto* header = reinterpret_cast<u8*>(&transport.record_mark);
    u32 missing = wanted - transport.fragment_offset;
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC:      reading header (%d bytes)\n", missing);
    int result = stream_read(transport, header + transport.fragment_offset, missing);
    if (result < 0) {
        if (result == -ENOTCONN && rpc_tracing(rpc_trace::transport))
            printk("RPC: empty TCP record.\n");
        return result;
    }
    transport.fragment_offset += static_cast<u32>(result);
    if (static_cast<u32>(result) < missing)
        return -EAGAIN;

    u32 mark = be32::from_raw(transport.record_mark).host();
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC:      reclen %08x\n", mark);
    transport.record_mark = mark & ~RPC_LAST_FRAGMENT;
    transport.more_fragments = !(mark & RPC_LAST_FRAGMENT);
    bool first = wanted == FIRST_HEADER_SIZE;
    transport.record_length += transport.record_mark;
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC:      got xid %08x reclen %d morefrags %d\n", transport.record_xid,
               transport.record_mark, transport.more_fragments);

    if (first && !transport.receiving) {
        rpc_request_slot* request = xprt_lookup_rqst(transport, transport.record_xid);
        if (request) {
            for (unsigned index = 0; index < RPC_MAX_SEGMENTS; ++index)
                transport.receive_segments[index] = request->receive.segments[index];
            transport.receive_segments[0].base =
                static_cast<u8*>(transport.receive_segments[0].base) + sizeof(u32);
            transport.receive_segments[0].len -= sizeof(u32);
            transport.copied = sizeof(u32);
            transport.receiving = request;
        }
    }
    return 0;
}

// Bytes of the fragment not yet consumed.
u32 fragment_rest(const rpc_transport& transport)
{
    u32 consumed = transport.fragment_offset - MARK_SIZE;
    return fragment_length(transport) > consumed ? fragment_length(transport) - consumed : 0;
}

bool filling(rpc_transport& transport)
{
    rpc_request_slot* request = transport.receiving;
    return request && request->xid == transport.record_xid && request->task &&
           request->task->queue == &transport.pending;
}

// The parts of the request's receive segments that no byte has filled yet. Returns their count.
u32 unfilled_segments(const rpc_transport& transport, iovec (&vectors)[RPC_MAX_SEGMENTS])
{
    u32 count = 0;
    u32 skip = transport.copied - sizeof(u32);
    for (const rpc_segment& segment : transport.receive_segments) {
        if (!segment.len)
            continue;
        if (skip >= segment.len) {
            skip -= segment.len;
            continue;
        }
        vectors[count++] = {.base = address_of(segment.base) + skip, .len = segment.len - skip};
        skip = 0;
    }
    return count;
}

// Reads into the request the part of the fragment that it has room for.
int read_body(rpc_transport& transport)
{
    rpc_request_slot& request = *transport.receiving;
    u32 room =
        request.receive.length > transport.copied ? request.receive.length - transport.copied : 0;
    u32 wanted = std::min(fragment_rest(transport), room);
    if (wanted) {
        if (rpc_tracing(rpc_trace::transport))
            printk("RPC: %4d TCP receiving %d bytes\n", request.task->id, wanted);
        iovec vectors[RPC_MAX_SEGMENTS];
        u32 count = unfilled_segments(transport, vectors);
        int result = stream_read(transport, vectors, count, wanted);
        if (result < 0)
            return result;
        transport.copied += static_cast<u32>(result);
        transport.fragment_offset += static_cast<u32>(result);
        request.damaged = 1;
        if (static_cast<u32>(result) < wanted)
            return -EAGAIN;
    }
    request.damaged = 1;

    if (transport.copied < std::min(request.receive.length, transport.record_length))
        return 0;
    if (transport.more_fragments)
        return 0; // the rest of this fragment, if any, is skipped; the next one goes on

    rpc_call_task& task = *request.task;
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC: %4d received reply complete\n", task.id);
    // What was stored, which is at most what the request has room for.
    request.receive.length = transport.copied;
    request.received = 1;
    xprt_update_window(transport, static_cast<int>(transport.copied));
    task.status = static_cast<int>(transport.copied);
    transport.receiving = nullptr;
    transport.copied = 0;
    rpc_wake_up_task(task);
    return 0;
}

int skip_rest(rpc_transport& transport)
{
    u8 scratch[SKIP_CHUNK];
    while (u32 rest = fragment_rest(transport)) {
        u32 wanted = std::min(rest, SKIP_CHUNK);
        if (rpc_tracing(rpc_trace::transport))
            printk("RPC:      TCP skipping %d bytes\n", wanted);
        int result = stream_read(transport, scratch, wanted);
        if (result < 0)
            return result;
        transport.fragment_offset += static_cast<u32>(result);
        if (static_cast<u32>(result) < wanted)
            return -EAGAIN;
    }
    return 0;
}

// One step of reading the stream. Returns 0 or more while it may go on.
int tcp_input_record(rpc_transport& transport)
{
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC:      tcp_input_record\n");
    if (int error = read_header(transport))
        return error;
    if (filling(transport)) {
        if (int error = read_body(transport))
            return error;
    } else if (transport.receiving && !transport.more_fragments) {
        // Its task gave up waiting; the rest of the record goes unread.
        transport.receiving = nullptr;
        transport.copied = 0;
    }
    if (int error = skip_rest(transport))
        return error;

    transport.fragment_offset = 0;
    if (!transport.more_fragments) {
        transport.record_length = 0;
        transport.receiving = nullptr;
        transport.copied = 0;
    }
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC:      tcp_input_record done (off %d total %d copied %d)\n",
               transport.fragment_offset, transport.record_length, transport.copied);
    return 0;
}

void xprt_reconn_timeout(void* argument)
{
    auto& task = *static_cast<rpc_call_task*>(argument);
    rpc_transport& transport = *task.client->transport;
    // A time-out like any other: the call state machine retries with a fresh connection, and a
    // soft call gives up in time.
    task.status = -ETIMEDOUT;
    task.callback = nullptr;
    transport.connecting = 0;
    task.timeout = 0;
    rpc_wake_up_task(task);
}

void xprt_reconn_status(rpc_call_task& task)
{
    rpc_transport& transport = *task.client->transport;
    if (transport.connected || task.status == -ETIMEDOUT)
        return;
    task.timeout = RECONNECT_RETRY;
    rpc_sleep_on(transport.reconnect, task, xprt_reconn_status, xprt_reconn_timeout);
}

} // namespace

void xprt_reset_stream_input(rpc_transport& transport)
{
    transport.record_mark = 0;
    transport.record_xid = 0;
    transport.receiving = nullptr;
    transport.record_length = 0;
    transport.fragment_offset = 0;
    transport.copied = 0;
    transport.more_fragments = 0;
}

bool rpciod_input_waiting()
{
    return !input_pending.empty();
}

void tcp_data_ready(sock& sk, int bytes)
{
    auto* transport = static_cast<rpc_transport*>(sk.user_data);
    if (!transport) {
        printk("Not a socket with xprt %p\n", static_cast<void*>(&sk));
        return;
    }
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC: %4d has input (%d bytes)\n", 0, bytes);
    interrupt_guard masked;
    if (transport->on_pending_list())
        return;
    bool was_empty = input_pending.empty();
    input_pending.push_front(*transport);
    if (was_empty)
        rpciod_kick();
}

void tcp_state_change(sock& sk)
{
    auto* transport = static_cast<rpc_transport*>(sk.user_data);
    if (!transport)
        return;
    if (sk.state == sock_state::established) {
        if (!transport->connected) {
            transport->connected = 1;
            transport->connecting = 0;
            rpc_wake_all(transport->reconnect);
        }
        return;
    }
    if (sk.detached || sk.state == sock_state::close || sk.state == sock_state::close_wait) {
        rpc_wake_all_status(transport->pending, -ENOTCONN);
        rpc_wake_all_status(transport->sending, -ENOTCONN);
        rpc_wake_all_status(transport->reconnect, -ENOTCONN);
    }
}

void tcp_space_ready(sock& sk)
{
    auto* transport = static_cast<rpc_transport*>(sk.user_data);
    if (!transport || transport->write_space)
        return;
    transport->write_space = 1;
    rpc_call_task* sender = transport->sender;
    if (sender && !sender->is_running())
        rpc_wake_up_task(*sender);
}

void rpciod_tcp_dispatcher()
{
    // Streams whose turn ran out with input maybe left, for the next pass: no more input may
    // come to announce it.
    chain<rpc_transport, &rpc_transport::pending_link> unfinished;
    for (;;) {
        rpc_transport* transport;
        {
            interrupt_guard masked;
            transport = input_pending.pop_front();
        }
        if (!transport)
            break;
        bool turn_ran_out = true;
        for (int turn = 0; turn < RECORDS_PER_TURN; ++turn) {
            int result = tcp_input_record(*transport);
            if (result >= 0)
                continue;
            turn_ran_out = false;
            if (result == -ENOTCONN || result == -EPIPE)
                xprt_mark_disconnected(*transport);
            else if (result != -EAGAIN)
                printk("<4>RPC: unexpected error %d from tcp_input_record\n", result);
            break;
        }
        if (turn_ran_out) {
            interrupt_guard masked;
            if (!transport->on_pending_list())
                unfinished.push_front(*transport);
        }
    }
    interrupt_guard masked;
    while (rpc_transport* transport = unfinished.pop_front())
        input_pending.push_front(*transport);
}

namespace {

// Puts a fresh socket in place of the transport's old one, which goes without giving up the
// transport's hold on `rpciod`. Tasks waiting for a reply hear that the connection is gone.
void replace_socket(rpc_transport& transport, socket& fresh)
{
    {
        bottom_half_guard held_off;
        xprt_bind_sock(transport, *fresh.sock);
        xprt_mark_disconnected(transport);
    }
    socket* old = transport.socket;
    {
        bottom_half_guard held_off;
        if (transport.sock)
            xprt_unbind_sock(transport, *transport.sock);
        transport.pending_link.unlink_if_linked();
        transport.socket = &fresh;
        transport.sock = fresh.sock;
        transport.congestion_window = RPC_CONGESTION_UNIT;
        transport.sender = nullptr;
        xprt_reset_stream_input(transport);
    }
    if (old)
        sock_release(*old);
}

void connection_made(rpc_transport& transport)
{
    transport.connected = 1;
    transport.connecting = 0;
    rpc_wake_all(transport.reconnect);
}

// Starts the connection of the transport's fresh socket. Returns false when it failed at once.
bool start_connect(rpc_call_task& task, rpc_transport& transport)
{
    socket& fresh = *transport.socket;
    auto* peer = reinterpret_cast<const socket_address*>(&transport.address);
    int error = fresh.ops->connect(fresh, peer, sizeof transport.address, O_NONBLOCK);
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC: %4d connect status %d connected %d\n", task.id, error, transport.connected);
    if (error >= 0) {
        connection_made(transport);
        return true;
    }
    if (error != -EINPROGRESS && error != -EALREADY) {
        printk("RPC: TCP connect error %d!\n", -error);
        return false;
    }
    task.timeout = CONNECT_WAIT;
    bottom_half_guard held_off;
    if (transport.connected) {
        connection_made(transport);
        return true;
    }
    rpc_sleep_on(transport.reconnect, task, xprt_reconn_status, xprt_reconn_timeout);
    return true;
}

} // namespace

void xprt_reconnect(rpc_call_task& task)
{
    rpc_transport& transport = *task.client->transport;
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC: %4d xprt_reconnect %p connected %d\n", task.id, static_cast<void*>(&transport),
               transport.connected);
    task.status = 0;
    if (transport.connecting) {
        task.timeout = transport.timeout.maximum;
        rpc_sleep_on(transport.reconnect, task, nullptr, nullptr);
        return;
    }
    transport.connecting = 1;

    if (socket* fresh = xprt_create_socket(transport.protocol, nullptr)) {
        replace_socket(transport, *fresh);
        if (start_connect(task, transport))
            return;
    }
    task.timeout = RECONNECT_RETRY;
    rpc_sleep_on(transport.reconnect, task, nullptr, nullptr);
    transport.connecting = 0;
}
