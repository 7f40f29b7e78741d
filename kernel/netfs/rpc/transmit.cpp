// Sending a request, and waiting for its reply. A stream has one sender at a time, which may send
// its record in parts as the socket finds room; a datagram goes whole or is left to the timer.
//
// Tasks put themselves on "xprt_pending" with bottom halves held off, before the reply can come.

#include "abi/errno.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "cpu_board/user_access.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"
#include "network/socket_layer.h"
#include "rpciod_internal.h"
#include "transport_internal.h"

#include <algorithm>

namespace {

void transmit_status(rpc_call_task& task);
void xprt_timer(void* task);

// Sends what is left of the transport's send area. Returns the bytes sent or an error.
int xprt_sendmsg(rpc_transport& transport)
{
    iovec vectors[RPC_MAX_SEGMENTS];
    u32 count = 0;
    u32 skip = transport.sent;
    u32 total = 0;
    const rpc_buffer_area& area = transport.send_area;
    for (u32 index = 0; index < area.count; ++index) {
        const rpc_segment& segment = area.segments[index];
        if (skip >= segment.len) {
            skip -= segment.len;
            continue;
        }
        vectors[count++] = {.base = address_of(segment.base) + skip, .len = segment.len - skip};
        total += segment.len - skip;
        skip = 0;
    }
    u32 length = std::min(total, area.length - transport.sent);

    msghdr message = {
        .iov = address_of(vectors), .iov_count = count, .flags = MSG_DONTWAIT | MSG_NOSIGNAL};
    if (!transport.stream) {
        message.name = address_of(&transport.address);
        message.name_len = sizeof transport.address;
    }
    int result;
    {
        kernel_segment_guard kernel;
        result = sock_sendmsg(*transport.socket, message, static_cast<int>(length));
    }
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC:      xprt_sendmsg(%d) = %d\n", length, result);
    if (result >= 0)
        return result;
    switch (result) {
    case -ENOTCONN:
    case -ECONNREFUSED:
    case -EPIPE:
        return result;
    case -EAGAIN:
        return 0;
    default:
        printk("<5>RPC: sendmsg returned error %d\n", -result);
        return 0;
    }
}

// A call that is not on its way waits for no reply, and may be put to sleep elsewhere.
void leave_pending(rpc_call_task& task, rpc_transport& transport)
{
    interrupt_guard masked;
    if (task.queue == &transport.pending)
        rpc_remove_wait_queue(task);
}

// Waits for room on the stream, or for the stream's sender to be done. A peer that stops reading
// holds both up for ever, so the wait ends with the request's time-out as a wait for the reply
// would: a sender whose record stays unfinished loses the connection.
void wait_for_sending(rpc_call_task& task, rpc_transport& transport)
{
    task.timeout = task.request->timeout.current;
    rpc_sleep_on(transport.sending, task, transmit_status, xprt_timer);
}

// Sends until done, out of room, or failed. The task is the transport's sender.
void do_xprt_transmit(rpc_call_task& task)
{
    rpc_transport& transport = *task.client->transport;
    for (;;) {
        transport.write_space = 0;
        task.status = 0;
        if (!transport.socket) {
            task.status = -ENOTCONN;
            transport.sender = nullptr;
            leave_pending(task, transport);
            return;
        }
        int result = xprt_sendmsg(transport);
        if (result >= 0) {
            transport.sent += static_cast<u32>(result);
            if (transport.stream && transport.sent < transport.send_area.length) {
                if (rpc_tracing(rpc_trace::transport))
                    printk("RPC: %4d xmit incomplete (%d left of %d)\n", task.id,
                           transport.send_area.length - transport.sent, transport.send_area.length);
                bottom_half_guard held_off;
                if (transport.write_space)
                    continue;
                // Waits for room as the sender, off the reply queue until then.
                leave_pending(task, transport);
                wait_for_sending(task, transport);
                return;
            }
            if (rpc_tracing(rpc_trace::transport))
                printk("RPC: %4d xmit complete\n", task.id);
            transport.sender = nullptr;
            rpc_wake_up_next(transport.sending);
            return;
        }
        transport.sender = nullptr;
        leave_pending(task, transport);
        if (transport.stream && (result == -ENOTCONN || result == -EPIPE)) {
            xprt_mark_disconnected(transport);
            task.status = -ENOTCONN;
        } else {
            task.status = result;
        }
        return;
    }
}

void transmit_status(rpc_call_task& task)
{
    rpc_transport& transport = *task.client->transport;
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC: %4d transmit_status %d\n", task.id, task.status);
    // A task that is not the sender yet was woken for its turn: waiting for the reply would
    // leave its request unsent until its timer fired.
    if (task.status >= 0) {
        xprt_transmit(task);
        return;
    }
    if (transport.sender != &task)
        return;
    transport.sender = nullptr;
    xprt_mark_disconnected(transport);
}

void xprt_receive_done(rpc_call_task& task)
{
    rpc_transport& transport = *task.client->transport;
    if (!transport.stream)
        return;
    bottom_half_guard held_off;
    if (task.request && transport.receiving == task.request) {
        transport.receiving = nullptr;
        transport.copied = 0;
    }
}

void xprt_timer(void* argument)
{
    auto& task = *static_cast<rpc_call_task*>(argument);
    if (task.request)
        xprt_update_window(*task.request->transport, -ETIMEDOUT);
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC: %4d xprt_timer (%s request)\n", task.id,
               task.request ? "pending" : "backlogged");
    task.status = -ETIMEDOUT;
    task.timeout = 0;
    rpc_wake_up_task(task);
}

// Readies a request for its first or a new transmission and makes the task the transport's
// sender. Returns false when it may not send now: its status says why, or it sleeps for its turn.
bool become_sender(rpc_call_task& task, rpc_transport& transport, rpc_request_slot& request)
{
    if (transport.stream) {
        if (!transport.connected) {
            task.status = -ENOTCONN;
            return false;
        }
        u32 mark = (request.send.length - sizeof(u32)) | RPC_LAST_FRAGMENT;
        *static_cast<be32*>(request.send.segments[0].base) = to_be32(mark);
    }
    if (request.timeout.retries < 0) {
        if (rpc_tracing(rpc_trace::transport))
            printk("RPC: %4d xprt_transmit reset timeo\n", task.id);
        request.timeout.retries = transport.timeout.retries;
        request.timeout.current = request.timeout.initial;
    }
    request.received = 0;

    bottom_half_guard held_off;
    if (transport.sender) {
        if (rpc_tracing(rpc_trace::transport))
            printk("RPC: %4d TCP write queue full (task %d)\n", task.id, transport.sender->id);
        wait_for_sending(task, transport);
        return false;
    }
    transport.send_area = request.send;
    transport.sender = &task;
    transport.sent = 0;
    return true;
}

} // namespace

void xprt_transmit(rpc_call_task& task)
{
    rpc_transport& transport = *task.client->transport;
    rpc_request_slot& request = *task.request;
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC: %4d xprt_transmit(%x)\n", task.id, request.send.length);
    if (transport.shutdown) {
        task.status = -EIO;
        return;
    }

    if (transport.sender != &task && !become_sender(task, transport, request))
        return;

    {
        bottom_half_guard held_off;
        interrupt_guard masked;
        task.callback = nullptr;
        if (int error = rpc_add_wait_queue(transport.pending, task)) {
            printk("<4>RPC: failed to add task to queue: error: %d!\n", error);
            task.status = error;
            transport.sender = nullptr;
            return;
        }
    }
    do_xprt_transmit(task);
}

void xprt_receive(rpc_call_task& task)
{
    rpc_transport& transport = *task.client->transport;
    rpc_request_slot& request = *task.request;
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC: %4d xprt_receive\n", task.id);
    if (!transport.connected) {
        task.status = -ENOTCONN;
        return;
    }
    task.timeout = request.timeout.current;
    bottom_half_guard held_off;
    if (!request.received)
        rpc_sleep_on(transport.pending, task, xprt_receive_done, xprt_timer);
}
