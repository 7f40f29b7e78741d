// Replies over UDP: the sock's data-ready callback matches each datagram to a waiting request by
// its XID, copies it into the request's buffer and wakes the task.
//
// Runs in the network bottom half. The UDP layer has checked the datagram's sum on arrival.

#include "core/printk.h"
#include "core/timer.h"
#include "lib/string.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"
#include "network/datagram.h"
#include "network/dst.h"
#include "network/neighbour.h"
#include "network/skbuff.h"
#include "network/sock.h"
#include "network/udp.h"
#include "transport_internal.h"

#include <algorithm>

namespace {

constexpr u32 UDP_HEADER_SIZE = sizeof(udp_header);
constexpr u32 XID_SIZE = 4;

// Scatters `length` bytes over the area's segments.
void copy_to_area(const rpc_buffer_area& area, const u8* from, u32 length)
{
    for (u32 index = 0; index < area.count && length; ++index) {
        u32 part = std::min(area.segments[index].len, length);
        memcpy(area.segments[index].base, from, part);
        from += part;
        length -= part;
    }
}

} // namespace

void udp_data_ready(sock& sk, int)
{
    auto* transport = static_cast<rpc_transport*>(sk.user_data);
    if (!transport)
        return;
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC:      udp_data_ready...\n");
    int error = 0;
    skbuff* buffer = skb_recv_datagram(sk, 0, true, error);
    if (!buffer)
        return;

    u32 length = buffer->len - UDP_HEADER_SIZE;
    const u8* payload = buffer->transport_header + UDP_HEADER_SIZE;
    if (buffer->len < UDP_HEADER_SIZE + XID_SIZE) {
        printk("RPC: impossible RPC reply size %d!\n", static_cast<int>(length));
        skb_free_datagram(sk, *buffer);
        return;
    }

    u32 xid = load_unaligned<u32>(payload);
    rpc_request_slot* request = xprt_lookup_rqst(*transport, xid);
    if (request) {
        rpc_call_task& task = *request->task;
        u32 copied = std::min(length, request->receive.length);
        copy_to_area(request->receive, payload, copied);
        if (buffer->dst && buffer->dst->neighbour)
            buffer->dst->neighbour->confirmed = jiffies;
        if (rpc_tracing(rpc_trace::transport))
            printk("RPC: %4d received reply\n", task.id);
        request->receive.length = copied;
        request->received = 1;
        request->damaged = 1;
        xprt_update_window(*transport, static_cast<int>(copied));
        task.status = static_cast<int>(copied);
        rpc_wake_up_task(task);
    }
    skb_free_datagram(sk, *buffer);
}
