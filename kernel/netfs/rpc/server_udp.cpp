// The server's UDP sockets: a call is one datagram, decoded where it lies in the socket buffer, and
// the reply one datagram back to its sender.
//
// The data-ready callback runs in the network bottom half; the rest in the service threads.

#include "abi/errno.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "lib/string.h"
#include "netfs/rpc/debug.h"
#include "network/datagram.h"
#include "network/ip.h"
#include "network/skbuff.h"
#include "network/sock.h"
#include "network/udp.h"
#include "server_internal.h"

#include <algorithm>

namespace {

constexpr u32 UDP_HEADER_SIZE = sizeof(udp_header);
constexpr u32 XID_SIZE = 4;

void svc_udp_ready(sock& sk, int)
{
    auto* socket = static_cast<svc_socket*>(sk.user_data);
    if (!socket)
        return;
    if (rpc_tracing(rpc_trace::server_sockets))
        printk("svc: socket %p(inet %p), count=%d, busy=%d\n", static_cast<void*>(socket),
               static_cast<void*>(&sk), socket->pending_data, socket->busy);
    bottom_half_guard held_off;
    socket->pending_data = 1;
    svc_sock_enqueue(*socket);
}

// Points the argument buffer at the payload, or at a copy of it in the request's own buffer when
// its words are not aligned.
void place_arguments(svc_request& request, u8* payload, u32 length)
{
    svc_buffer& call = request.argument;
    if (address_of(payload) % sizeof(be32)) {
        length = std::min(length, call.size * static_cast<u32>(sizeof(be32)));
        memcpy(call.area, payload, length);
        payload = reinterpret_cast<u8*>(call.area);
    }
    call.base = call.position = reinterpret_cast<be32*>(payload);
    call.length = call.size = length / sizeof(be32);
    call.segments[0] = {.base = payload, .length = length};
}

int svc_udp_receive(svc_request& request)
{
    svc_socket& socket = *request.socket;
    sock& sk = *socket.sock;
    svc_call_stats& stats = *socket.service->stats;
    skbuff* buffer;
    {
        bottom_half_guard held_off;
        socket.pending_data = 0;
    }
    for (;;) {
        int error = 0;
        buffer = skb_recv_datagram(sk, 0, true, error);
        if (buffer)
            break;
        if (error == -EAGAIN) {
            svc_receive_done(socket, 0);
            return -EAGAIN;
        }
        if (rpc_tracing(rpc_trace::server_sockets))
            printk("svc: recvfrom returned error %d\n", -error);
        // With nothing queued, a pending signal ends every try at once: the thread is being
        // stopped, and leaves the socket to the others.
        if (signal_pending()) {
            svc_receive_done(socket, 0);
            return -EINTR;
        }
    }
    {
        bottom_half_guard held_off;
        socket.pending_data = 1;
    }
    // What has no room for a XID is no call.
    u32 length = buffer->len > UDP_HEADER_SIZE ? buffer->len - UDP_HEADER_SIZE : 0;
    if (length < XID_SIZE) {
        skb_free_datagram(sk, *buffer);
        svc_receive_done(socket, 0);
        return 0;
    }
    request.protocol = IPPROTO_UDP;
    request.datagram = buffer;
    place_arguments(request, buffer->transport_header + UDP_HEADER_SIZE, length);
    request.peer = {
        .family = AF_INET,
        .port = load_unaligned<be16>(buffer->transport_header + offsetof(udp_header, source)),
        .address = load_unaligned<be32>(buffer->network_header + offsetof(ip_header, source)),
        .zero = {}};
    request.peer_length = sizeof request.peer;
    ++stats.udp_packets;
    sk.stamp = buffer->stamp;
    svc_receive_done(socket, 0);
    return static_cast<int>(length);
}

int svc_udp_send(svc_request& request)
{
    svc_buffer& reply = request.result;
    iovec vector = {.base = address_of(reply.base), .len = reply.length * sizeof(be32)};
    int result = svc_socket_send(request, &vector, 1);
    // The answer to an earlier datagram may have been an ICMP error, which this send reports.
    if (result == -ECONNREFUSED)
        result = svc_socket_send(request, &vector, 1);
    else if (result == -EAGAIN)
        result = 0;
    return result;
}

} // namespace

void svc_udp_setup(svc_socket& socket)
{
    socket.sock->data_ready = svc_udp_ready;
    socket.receive = svc_udp_receive;
    socket.send = svc_udp_send;
}
