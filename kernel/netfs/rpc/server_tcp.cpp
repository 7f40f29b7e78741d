// The server's TCP sockets: a listening socket accepts connections from privileged ports, and each
// connection carries calls as records of one fragment after a mark word, read whole into the
// request's buffer once they have all arrived. The reply goes back as one record.
//
// An accepted connection that breaks the record marking, resets or ends is deleted; the service
// goes on with its other sockets. The callbacks run in the network bottom half; the rest in the
// service threads.

#include "abi/errno.h"
#include "abi/fcntl.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "lib/scope_exit.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/xprt.h"
#include "network/inet_text.h"
#include "network/sock.h"
#include "network/socket_layer.h"
#include "network/utilities.h"
#include "server_internal.h"

#include <optional>

namespace {

constexpr u32 MARK_SIZE = 4;
constexpr u32 XID_SIZE = 4;
constexpr u16 FIRST_UNPRIVILEGED_PORT = 1024;

bool tracing()
{
    return rpc_tracing(rpc_trace::server_sockets);
}

void svc_tcp_conn_change(sock& sk)
{
    auto* socket = static_cast<svc_socket*>(sk.user_data);
    if (tracing())
        printk("svc: socket %p TCP (connected) state change %d (svsk %p)\n",
               static_cast<void*>(&sk), sk.state, static_cast<void*>(socket));
    if (!socket) {
        printk("svc: socket %p: no user data\n", static_cast<void*>(&sk));
        return;
    }
    bottom_half_guard held_off;
    socket->close_requested = 1;
    svc_sock_enqueue(*socket);
}

// Also the state change of a connection made on the listening socket, until it is accepted.
void svc_tcp_listen_change(sock& sk)
{
    if (tracing())
        printk("svc: socket %p TCP (listen) state change %d\n", static_cast<void*>(&sk), sk.state);
    if (sk.state != sock_state::established)
        return;
    auto* socket = static_cast<svc_socket*>(sk.user_data);
    if (!socket) {
        printk("svc: socket %p: no user data\n", static_cast<void*>(&sk));
        return;
    }
    bottom_half_guard held_off;
    ++socket->connections;
    svc_sock_enqueue(*socket);
}

void svc_tcp_ready(sock& sk, int)
{
    auto* socket = static_cast<svc_socket*>(sk.user_data);
    if (tracing())
        printk("svc: socket %p TCP data ready (svsk %p)\n", static_cast<void*>(&sk),
               static_cast<void*>(socket));
    if (!socket)
        return;
    if (sk.state != sock_state::established) {
        svc_tcp_conn_change(sk);
        return;
    }
    bottom_half_guard held_off;
    ++socket->pending_data;
    svc_sock_enqueue(*socket);
}

// A new socket for the next connection of the listener, with the sock's own callbacks; or null.
socket* accept_connection(svc_socket& listener)
{
    const char* name = listener.service->name;
    socket* carrier = sock_alloc();
    if (!carrier) {
        printk("<4>%s: no more sockets!\n", name);
        return nullptr;
    }
    if (tracing())
        printk("svc: tcp_accept %p allocated\n", static_cast<void*>(carrier));
    scope_exit release{[&] { sock_release(*carrier); }};
    carrier->type = listener.socket->type;
    int error = listener.socket->ops->dup(*carrier, *listener.socket);
    if (error < 0) {
        printk("<4>%s: socket dup failed (err %d)!\n", name, -error);
        return nullptr;
    }
    error = carrier->ops->accept(*listener.socket, *carrier, O_NONBLOCK);
    if (error == -EAGAIN) {
        // The connection counted is gone, or was counted twice: TCP tells of an end of stream
        // before the connection leaves the established state, and an unaccepted connection
        // tells it to the listener. Nothing failed.
        if (tracing())
            printk("svc: tcp_accept %p found no connection\n", static_cast<void*>(&listener));
        return nullptr;
    }
    if (error < 0) {
        // A peer that resets its connection before the accept sets this off at its own pace.
        if (net_ratelimit())
            printk("<4>%s: accept failed (err %d)!\n", name, -error);
        return nullptr;
    }
    // The connection's sock began as a copy of the listener's, callbacks and all: it gets the
    // sock's own back, so that its end is never taken for another connection.
    {
        bottom_half_guard held_off;
        sock& sk = *carrier->sock;
        sk.user_data = nullptr;
        sk.state_change = listener.old_state_change;
        sk.data_ready = listener.old_data_ready;
    }
    release.dismiss();
    return carrier;
}

// Whether the connection comes from a privileged port: only those may call.
bool privileged_peer(socket& carrier, const char* name)
{
    inet_socket_address peer = {};
    int length = sizeof peer;
    int error =
        carrier.ops->getname(carrier, reinterpret_cast<socket_address*>(&peer), &length, true);
    if (error < 0) {
        printk("<4>%s: peername failed (err %d)!\n", name, -error);
        return false;
    }
    if (peer.port.host() >= FIRST_UNPRIVILEGED_PORT) {
        printk("<4>%s: connect from unprivileged port: %s:%d\n", name, in_ntoa(peer.address),
               peer.port.host());
        return false;
    }
    if (tracing())
        printk("%s: connect from %s:%04x\n", name, in_ntoa(peer.address), peer.port.host());
    return true;
}

void tcp_accept(svc_socket& listener)
{
    svc_service& service = *listener.service;
    if (tracing())
        printk("svc: tcp_accept %p sock %p\n", static_cast<void*>(&listener),
               static_cast<void*>(listener.sock));
    socket* carrier = accept_connection(listener);
    if (!carrier)
        return;
    int error = 0;
    svc_socket* connection = privileged_peer(*carrier, service.name)
                                 ? svc_setup_socket(service, *carrier, error, false)
                                 : nullptr;
    if (!connection) {
        sock_release(*carrier);
        return;
    }
    bottom_half_guard held_off;
    connection->flags |= svc_socket_flag::temporary;
    connection->pending_data = 1;
    // An end of stream or a reset before the connection's own callbacks were in place told only
    // the listener: the connection is closed as its state change would have closed it.
    if (connection->sock->state != sock_state::established)
        connection->close_requested = 1;
    svc_sock_enqueue(*connection);
    ++service.stats->tcp_connections;
}

// A connection whose stream cannot go on is deleted, and the service carries on without it.
int connection_lost(svc_socket& socket, int error)
{
    if (socket.flags & svc_socket_flag::temporary) {
        svc_delete_socket(socket);
        return 0;
    }
    svc_receive_done(socket, 0);
    return error;
}

// Reads the rest of the record mark. Returns 0 when it is complete.
int read_mark(svc_request& request, svc_socket& socket)
{
    u32 missing = MARK_SIZE - socket.mark_bytes;
    iovec vector = {.base = address_of(&socket.record_length) + socket.mark_bytes, .len = missing};
    int result = svc_socket_receive(request, &vector, 1, missing);
    if (result == 0)
        return -ENOTCONN;
    if (result < 0)
        return result;
    socket.mark_bytes += static_cast<u32>(result);
    if (static_cast<u32>(result) < missing)
        return -EAGAIN;
    socket.record_length = be32::from_raw(socket.record_length).host();
    return 0;
}

// A close or a connection waiting on the socket, served in place of a record.
bool serve_control(svc_socket& socket)
{
    if (socket.close_requested) {
        svc_delete_socket(socket);
        return true;
    }
    if (!socket.connections)
        return false;
    tcp_accept(socket);
    {
        bottom_half_guard held_off;
        --socket.connections;
    }
    if (tracing() && socket.connections)
        printk("svc: socket %p re-enqueued after accept\n", static_cast<void*>(&socket));
    svc_receive_done(socket, 0);
    return true;
}

// Reads the record mark, unless it was read already, and checks the length. Returns nothing when
// the record can be read, or what the receive returns.
std::optional<int> take_record_mark(svc_request& request, svc_socket& socket, s32 events)
{
    if (socket.mark_bytes >= MARK_SIZE)
        return {};
    int result = read_mark(request, socket);
    if (result == -EAGAIN) {
        svc_receive_done(socket, events);
        return -EAGAIN;
    }
    if (result < 0)
        return connection_lost(socket, result);
    if (!(socket.record_length & RPC_LAST_FRAGMENT)) {
        // With a line of its own: the next message's level would otherwise show as text.
        printk("<5>RPC: bad TCP reclen %08lx\n", static_cast<unsigned long>(socket.record_length));
        return connection_lost(socket, -EIO);
    }
    socket.record_length &= ~RPC_LAST_FRAGMENT;
    if (tracing())
        printk("svc: TCP record, %d bytes\n", socket.record_length);
    // The record goes after the word kept for the reply's mark.
    if (socket.record_length > socket.service->buffer_size - MARK_SIZE) {
        printk("<5>svc: TCP record of %d bytes is too large\n", socket.record_length);
        return connection_lost(socket, -EIO);
    }
    return {};
}

// Reads the record of `length` bytes, once all of it has arrived, after the word kept for the
// reply's mark. Returns nothing when it was read, or what the receive returns.
std::optional<int> take_record(svc_request& request, svc_socket& socket, u32 length, s32 events)
{
    int readable = svc_socket_available(socket);
    if (readable < 0)
        return connection_lost(socket, readable);
    if (static_cast<u32>(readable) < length) {
        if (tracing())
            printk("svc: incomplete TCP record (%d of %d)\n", readable, length);
        svc_receive_done(socket, events);
        return -EAGAIN;
    }
    iovec vector = {.base = address_of(request.argument.area + 1), .len = length};
    int result = length ? svc_socket_receive(request, &vector, 1, length) : 0;
    if (result == -EAGAIN) {
        if (tracing())
            printk("RPC: TCP recvfrom got EAGAIN\n");
        svc_receive_done(socket, events);
        return result;
    }
    if (result < 0 || static_cast<u32>(result) < length) {
        printk("<5>%s: recvfrom returned errno %d\n", socket.service->name,
               result < 0 ? -result : EIO);
        return connection_lost(socket, result < 0 ? result : -EIO);
    }
    if (tracing())
        printk("svc: TCP complete record (%d bytes)\n", length);
    return {};
}

int svc_tcp_receive(svc_request& request)
{
    svc_socket& socket = *request.socket;
    svc_service& service = *socket.service;
    if (tracing())
        printk("svc: tcp_recv %p data %d conn %d close %d\n", static_cast<void*>(&socket),
               socket.pending_data, socket.connections, socket.close_requested);
    if (serve_control(socket))
        return 0;

    s32 events = socket.pending_data;
    if (std::optional<int> ended = take_record_mark(request, socket, events))
        return *ended;
    u32 length = socket.record_length;
    if (std::optional<int> ended = take_record(request, socket, length, events))
        return *ended;

    socket.record_length = 0;
    socket.mark_bytes = 0;
    request.result.length = 1;
    request.result.position = request.result.base + 1;
    svc_buffer& call = request.argument;
    call.length = length / sizeof(be32);
    call.position = call.area + 1;
    request.protocol = IPPROTO_TCP;
    request.datagram = nullptr;
    // One event may have brought more than one record.
    s32 handled = socket.pending_data == 1 && svc_socket_available(socket) > 0 ? 0 : 1;
    svc_receive_done(socket, handled);
    ++service.stats->tcp_packets;
    // What has no room for a XID is no call.
    if (length < XID_SIZE)
        return 0;
    return static_cast<int>(length);
}

int svc_tcp_send(svc_request& request)
{
    svc_buffer& reply = request.result;
    u32 length = reply.length * sizeof(be32);
    *reply.base = to_be32((length - MARK_SIZE) | RPC_LAST_FRAGMENT);
    iovec vector = {.base = address_of(reply.base), .len = length};
    int sent = svc_socket_send(request, &vector, 1);
    if (sent >= 0 && static_cast<u32>(sent) < length) {
        // A record cut short would garble the stream: the connection goes instead.
        svc_socket& socket = *request.socket;
        printk("<5>svc: %s: sent only %d bytes of %d\n", socket.service->name, sent,
               static_cast<int>(length));
        bottom_half_guard held_off;
        socket.close_requested = 1;
        svc_sock_enqueue(socket);
    }
    return sent;
}

} // namespace

void svc_tcp_setup(svc_socket& socket)
{
    sock& sk = *socket.sock;
    socket.receive = svc_tcp_receive;
    socket.send = svc_tcp_send;
    if (sk.state == sock_state::listen) {
        if (tracing())
            printk("setting up TCP socket for listening\n");
        sk.state_change = svc_tcp_listen_change;
    } else {
        if (tracing())
            printk("setting up TCP socket for reading\n");
        sk.state_change = svc_tcp_conn_change;
        sk.data_ready = svc_tcp_ready;
        socket.record_length = 0;
        socket.mark_bytes = 0;
    }
}
