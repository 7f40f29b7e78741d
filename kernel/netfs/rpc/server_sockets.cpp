// The server's sockets: making and deleting them, handing a ready socket to an idle thread or
// queueing it, giving a thread its next call, and sending the reply or dropping the call.
//
// The idle and ready lists and each socket's busy, pending and in-use counts change with bottom
// halves held off, since the sockets' callbacks run in the network bottom half. A socket is
// received from by one thread at a time, and stays until the last request that holds it lets go.

#include "abi/errno.h"
#include "abi/fcntl.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "cpu_board/user_access.h"
#include "memory/slab.h"
#include "netfs/rpc/debug.h"
#include "network/datagram.h"
#include "network/sock.h"
#include "network/socket_layer.h"
#include "network/utilities.h"
#include "server_internal.h"

#include <new>

namespace {

constexpr int LISTEN_BACKLOG = 5;
constexpr u16 FIRST_UNPRIVILEGED_PORT = 1024;

bool tracing()
{
    return rpc_tracing(rpc_trace::server_sockets);
}

// Called when the socket is dead and no request holds it. The kernel socket goes with the record.
void free_socket(svc_socket& socket)
{
    sock_release(*socket.socket);
    kfree(&socket);
}

// Lets go of the request's socket and datagram.
void svc_sock_release(svc_request& request)
{
    svc_socket* socket = request.socket;
    if (!socket)
        return;
    if (request.datagram) {
        if (tracing())
            printk("svc: service %p, releasing skb %p\n", static_cast<void*>(request.service),
                   static_cast<void*>(request.datagram));
        // Needs the sock, so it comes before the hold is given up: after that the socket may be
        // freed at any moment.
        skb_free_datagram(*socket->sock, *request.datagram);
        request.datagram = nullptr;
    }
    request.socket = nullptr;
    bool last;
    {
        bottom_half_guard held_off;
        // svc_delete_socket sets `dead` and reads the count under the same guard, so the free
        // falls to one side only: to the deletion if no request held the socket, otherwise to the
        // last request here.
        last = !--socket->in_use && (socket->flags & svc_socket_flag::dead);
    }
    if (last) {
        if (tracing())
            printk("svc: releasing dead socket\n");
        free_socket(*socket);
    }
}

void unlink_from_service(svc_socket& socket)
{
    // Walks the links rather than the sockets, so the head needs no case of its own. A socket that
    // is not in the list changes nothing.
    for (svc_socket** link = &socket.service->sockets; *link; link = &(*link)->next) {
        if (*link == &socket) {
            *link = socket.next;
            return;
        }
    }
}

// Both start as copies over the same memory. `default_buffer` itself stays untouched, so each
// receive begins with the whole buffer however far the last call moved its positions.
void reset_buffers(svc_request& request)
{
    request.argument = request.default_buffer;
    request.result = request.default_buffer;
}

// A ready socket for the request, waiting up to `timeout` for one. Null with the reason in `error`.
svc_socket* next_socket(svc_service& service, svc_request& request, long timeout, int& error)
{
    svc_socket* socket;
    {
        bottom_half_guard held_off;
        socket = service.ready.pop_front();
        if (socket) {
            // `busy` stays set from svc_sock_enqueue, so the socket goes to no other thread until
            // svc_receive_done clears it.
            socket->flags &= ~svc_socket_flag::queued;
            ++socket->in_use;
            request.socket = socket;
            if (tracing())
                printk("svc: socket %p dequeued, inuse=%d\n", static_cast<void*>(socket),
                       socket->in_use);
            return socket;
        }
        // Done under the same guard as the look at the ready list. A socket arriving between the
        // two would be queued as ready while this thread went to sleep.
        service.idle.push_back(request);
    }
    if (tracing())
        printk("svc: server %p waiting for data (to = %ld)\n", static_cast<void*>(&request),
               timeout);
    {
        waiter queued{request.wait};
        // The state is set before the test: a wake-up that comes between the test and the sleep
        // puts the task back to running, and schedule_timeout returns soon instead of sleeping
        // through it.
        set_current_state(task_state::interruptible);
        if (!request.socket && !signal_pending())
            schedule_timeout(timeout);
        set_current_state(task_state::running);
    }
    bottom_half_guard held_off;
    // A socket wins over a signal or a timeout. svc_sock_enqueue has already made it busy and
    // counted this request as a holder, so giving an error here would leave it with no reader.
    socket = request.socket;
    if (!socket) {
        // After a timeout, a signal or svc_wake_up the request is still in the idle list. It must
        // leave, or a later socket would be handed to a thread that no longer waits.
        request.idle_link.unlink_if_linked();
        if (tracing())
            printk("svc: server %p, no data yet\n", static_cast<void*>(&request));
        error = signal_pending() ? -EINTR : -EAGAIN;
    }
    return socket;
}

} // namespace

// Hands the socket to the thread that has been idle longest, or queues it behind the other ready
// ones. The caller records what arrived in the socket's counts first, because a busy socket is
// left alone here and svc_receive_done goes by those counts.
void svc_sock_enqueue(svc_socket& socket)
{
    svc_service& service = *socket.service;
    if (!service.idle.empty() && !service.ready.empty())
        printk("<3>svc_sock_enqueue: threads and sockets both waiting??\n");
    if (socket.busy) {
        if (tracing())
            printk("svc: socket %p busy, not enqueued\n", static_cast<void*>(socket.sock));
        return;
    }
    socket.busy = 1;
    if (svc_request* request = service.idle.pop_front()) {
        if (tracing())
            printk("svc: socket %p served by daemon %p\n", static_cast<void*>(socket.sock),
                   static_cast<void*>(request));
        if (request->socket)
            printk("<3>svc_sock_enqueue: server %p, rq_sock=%p!\n", static_cast<void*>(request),
                   static_cast<void*>(request->socket));
        request->socket = &socket;
        // Counted on the thread's behalf before it wakes, so a deletion in the meantime does not
        // free the socket under it.
        ++socket.in_use;
        wake_interruptible_sleepers(request->wait);
        return;
    }
    if (tracing())
        printk("svc: socket %p put into queue\n", static_cast<void*>(socket.sock));
    service.ready.push_back(socket);
    // Mirrors membership of the ready list, which tells svc_delete_socket whether there is a link
    // to undo.
    socket.flags |= svc_socket_flag::queued;
}

// Ends the receive, not the request's hold: `in_use` stays up until the reply is sent or dropped,
// so another thread can receive from the socket while this call is being worked on.
void svc_receive_done(svc_socket& socket, s32 handled)
{
    bottom_half_guard held_off;
    // Subtracts what was handled rather than clearing the count, so arrivals during the receive
    // survive: with 1 handled and a second come meanwhile, 2 - 1 leaves 1 and the socket is queued
    // again.
    socket.pending_data -= handled;
    if (socket.pending_data < 0) {
        printk("<5>svc: sk_data negative!\n");
        socket.pending_data = 0;
    }
    socket.owner = nullptr;
    // Must be cleared before the enqueue below, which turns a busy socket away.
    socket.busy = 0;
    if (socket.connections || socket.pending_data || socket.close_requested) {
        if (tracing())
            printk("svc: socket %p re-enqueued after receive\n", static_cast<void*>(socket.sock));
        svc_sock_enqueue(socket);
    }
}

namespace {

// A message to or from the request's peer, through kernel memory.
msghdr peer_message(svc_request& request, const iovec* vectors, u32 count, u32 flags)
{
    // The same field serves both ways: a send takes the destination from it, a receive stores the
    // sender there, which the reply then goes to.
    return {.name = address_of(&request.peer),
            .name_len = sizeof request.peer,
            .iov = address_of(vectors),
            .iov_count = count,
            .control = 0,
            .control_len = 0,
            .flags = flags};
}

} // namespace

// `vectors` must have at least one entry, as the trace reads the first. MSG_DONTWAIT keeps a slow
// peer from holding the thread, and MSG_NOSIGNAL turns a closed stream into an error without
// SIGPIPE.
int svc_socket_send(svc_request& request, const iovec* vectors, u32 count)
{
    u32 length = 0;
    for (u32 index = 0; index < count; ++index)
        length += vectors[index].len;
    msghdr message = peer_message(request, vectors, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    int result;
    {
        // The vectors point to kernel memory, which the socket layer's user-access checks would
        // otherwise refuse.
        kernel_segment_guard kernel;
        result = sock_sendmsg(*request.socket->socket, message, static_cast<int>(length));
    }
    if (tracing())
        printk("svc: socket %p sendto([%p %d... ], %d, %d) = %d\n",
               static_cast<void*>(request.socket), pointer_to<void>(vectors[0].base),
               static_cast<int>(vectors[0].len), count, length, result);
    return result;
}

int svc_socket_receive(svc_request& request, iovec* vectors, u32 count, u32 length)
{
    msghdr message = peer_message(request, vectors, count, MSG_DONTWAIT);
    int result;
    {
        kernel_segment_guard kernel;
        result =
            sock_recvmsg(*request.socket->socket, message, static_cast<int>(length), MSG_DONTWAIT);
    }
    request.peer_length = sizeof request.peer;
    if (tracing())
        printk("svc: socket %p recvfrom(%p, %d) = %d\n", static_cast<void*>(request.socket),
               pointer_to<void>(vectors[0].base), static_cast<int>(vectors[0].len), result);
    return result;
}

// The bytes that can be read now, or a negative error.
int svc_socket_available(svc_socket& socket)
{
    int readable = 0;
    int error;
    {
        kernel_segment_guard kernel;
        error = socket.socket->ops->ioctl(*socket.socket, FIONREAD, address_of(&readable));
    }
    return error < 0 ? error : readable;
}

namespace {

// Makes the socket's sock call into the service, with the callbacks of its kind. Bottom halves
// are held off.
void hook_sock(svc_socket& record, socket& carrier)
{
    sock& sk = *record.sock;
    // Leads from the sock back to its record, and is set before the new callbacks go in. The old
    // ones are saved first too, for unhook_sock to restore.
    sk.user_data = &record;
    record.old_state_change = sk.state_change;
    record.old_data_ready = sk.data_ready;
    if (carrier.type == SOCK_DGRAM)
        svc_udp_setup(record);
    else
        svc_tcp_setup(record);
}

// Queues the newly hooked socket when datagrams or connections reached it before its callbacks
// did. Bottom halves are held off.
void take_up_early_arrivals(svc_socket& record)
{
    sock& sk = *record.sock;
    // A listener with two connections waiting gets a count of 2. For datagrams 1 only says that
    // there is something to read, however many are queued.
    if (sk.state == sock_state::listen)
        record.connections = static_cast<u8>(sk.ack_backlog);
    else if (sk.type == SOCK_DGRAM && !sk.receive_queue.empty())
        record.pending_data = 1;
    if (record.connections || record.pending_data)
        svc_sock_enqueue(record);
}

// Gives the sock its own callbacks back. Bottom halves are held off.
void unhook_sock(svc_socket& record)
{
    sock& sk = *record.sock;
    sk.state_change = record.old_state_change;
    sk.data_ready = record.old_data_ready;
    sk.user_data = nullptr;
}

} // namespace

// On null the carrier still belongs to the caller and `error` holds the reason; only the record is
// freed here. On success svc_delete_socket later releases both.
svc_socket* svc_setup_socket(svc_service& service, socket& carrier, int& error, bool register_it)
{
    if (tracing())
        printk("svc: svc_setup_socket %p\n", static_cast<void*>(&carrier));
    void* memory = kmalloc(sizeof(svc_socket), ALLOC_KERNEL);
    if (!memory) {
        error = -ENOMEM;
        return nullptr;
    }
    // A new record must start neither busy, dead nor held.
    memset(memory, 0, sizeof(svc_socket));
    auto& record = *static_cast<svc_socket*>(memory);
    sock* sk = carrier.sock;
    if (!sk) {
        printk("<4>svsk->sk_sk == NULL after svc_prot_init!\n");
        kfree(&record);
        error = -EINVAL;
        return nullptr;
    }
    record.socket = &carrier;
    record.sock = sk;
    record.service = &service;

    // The registration sleeps, and a refused one frees the record: no callback may reach it
    // before then. What came meanwhile is taken up once the callbacks are in place.
    error = 0;
    if (register_it)
        error = svc_register(service, sk->protocol, sk->src_port.host());
    if (error < 0) {
        kfree(&record);
        return nullptr;
    }
    {
        bottom_half_guard held_off;
        hook_sock(record, carrier);
        take_up_early_arrivals(record);
    }
    record.next = service.sockets;
    service.sockets = &record;
    if (tracing())
        printk("svc: svc_setup_socket created %p (inet %p)\n", static_cast<void*>(&record),
               static_cast<void*>(sk));
    return &record;
}

// Without an address the bind is left out. Returns 0 or a negative error, and after any failure
// the new kernel socket is released again.
int svc_create_socket(svc_service& service, int protocol, const inet_socket_address* address)
{
    if (tracing())
        printk("svc: svc_create_socket(%s, %d, %08lx:%d)\n", service.program->name, protocol,
               address ? static_cast<unsigned long>(address->address.host()) : 0UL,
               address ? address->port.host() : 0);
    if (protocol != IPPROTO_UDP && protocol != IPPROTO_TCP) {
        printk("<4>svc: only UDP and TCP sockets supported\n");
        return -EINVAL;
    }
    int type = protocol == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    socket* carrier = nullptr;
    int error = sock_create(AF_INET, type, protocol, &carrier);
    if (error < 0)
        return error;
    if (address)
        error = carrier->ops->bind(*carrier, reinterpret_cast<const socket_address*>(address),
                                   sizeof *address);
    if (error >= 0 && protocol == IPPROTO_TCP) {
        error = carrier->ops->listen(*carrier, LISTEN_BACKLOG);
        if (error >= 0)
            carrier->flags |= socket_flag::accepting;
    }
    // The one success path: the service's record now holds the carrier. A failed bind or listen
    // skips the setup and falls through to the release.
    if (error >= 0 && svc_setup_socket(service, *carrier, error, true))
        return 0;
    if (tracing())
        printk("svc: svc_create_socket error = %d\n", -error);
    sock_release(*carrier);
    return error;
}

int svc_makesock(svc_service& service, int protocol, u16 port)
{
    if (tracing())
        printk("svc: creating socket proto = %d\n", protocol);
    // The address is left zero, so the socket takes calls on all local addresses; `port` comes in
    // host order.
    inet_socket_address address = {
        .family = AF_INET, .port = to_be16(port), .address = be32{}, .zero = {}};
    return svc_create_socket(service, protocol, &address);
}

// Takes the socket out of service at once, but frees it only if no request holds it; otherwise
// svc_sock_release does so with the last one.
void svc_delete_socket(svc_socket& socket)
{
    if (tracing())
        printk("svc: svc_delete_socket(%p)\n", static_cast<void*>(&socket));
    bool in_use;
    {
        bottom_half_guard held_off;
        // A second deletion ends here, before it could undo the links twice.
        if (socket.flags & svc_socket_flag::dead)
            return;
        // First, so that no callback queues the socket again once it is off the lists.
        unhook_sock(socket);
        unlink_from_service(socket);
        // The ready list is not counted in `in_use`, so a socket freed while linked there would be
        // handed to the next thread.
        if (socket.flags & svc_socket_flag::queued) {
            socket.ready_link.unlink();
            socket.flags &= ~svc_socket_flag::queued;
        }
        socket.flags |= svc_socket_flag::dead;
        in_use = socket.in_use;
    }
    // Each connection that a peer closes ends here, at a peer's pace.
    if (in_use) {
        if (net_ratelimit())
            printk("<5>svc: server socket destroy delayed\n");
        return;
    }
    free_socket(socket);
}

// Returns with the request holding the socket and the xid already copied to the reply. The caller
// has to finish with svc_send_reply or svc_drop before it calls again.
int svc_recv(svc_service& service, svc_request& request, long timeout)
{
    if (request.socket)
        printk("<3>svc_recv: service %p, socket not NULL!\n", static_cast<void*>(&service));
    if (request.wait.has_sleepers())
        printk("<3>svc_recv: service %p, wait queue active!\n", static_cast<void*>(&service));

    for (;;) {
        reset_buffers(request);
        if (signal_pending())
            return -EINTR;
        int error = 0;
        svc_socket* socket = next_socket(service, request, timeout, error);
        if (!socket)
            return error;
        if (tracing())
            printk("svc: server %p, socket %p, inuse=%d\n", static_cast<void*>(&request),
                   static_cast<void*>(socket), socket->in_use);
        socket->owner = &request;
        int length = socket->receive(request);
        if (tracing())
            printk("svc: got len=%d\n", length);
        // No whole call came of it, so the thread lets go and waits afresh, with the full timeout
        // again.
        if (length == 0 || length == -EAGAIN) {
            svc_sock_release(request);
            continue;
        }
        // An error comes back before a call is taken from the buffer.
        if (length < 0) {
            svc_sock_release(request);
            return length;
        }
        // The request is reused, so marks of the previous call must go. A `verifier_written` left
        // over would make the next reply go out without its verifier.
        request.flags &= ~(svc_request_flag::verifier_written | svc_request_flag::user_set |
                           svc_request_flag::secure);
        // Port 1023 still counts as secure, 1024 does not.
        if (request.peer.port.host() < FIRST_UNPRIVILEGED_PORT)
            request.flags |= svc_request_flag::secure;
        // Goes back in the same byte order, since the caller matches the reply by it.
        be32 xid = *request.argument.take();
        request.xid = xid.raw();
        request.result.put(xid);
        request.result.segment_count = 1;
        ++service.stats->packets;
        return length;
    }
}

int svc_send_reply(svc_request& request)
{
    svc_socket* socket = request.socket;
    if (!socket) {
        printk("<4>NULL socket pointer in %s:%d\n", __FILE_NAME__, __LINE__);
        return -EFAULT;
    }
    int result = socket->send(request);
    svc_sock_release(request);
    // The peer has gone or cannot take the reply now. That concerns one caller, not the service,
    // so it is no error for the thread.
    if (result == -ECONNREFUSED || result == -ENOTCONN || result == -EAGAIN)
        return 0;
    return result;
}

void svc_drop(svc_request& request)
{
    if (tracing())
        printk("svc: socket %p dropped request\n", static_cast<void*>(request.socket));
    svc_sock_release(request);
}

void svc_wake_up(svc_service& service)
{
    bottom_half_guard held_off;
    // Only looks at the first idle thread without taking it off the list. Finding no socket, the
    // thread unlinks itself in next_socket and svc_recv returns -EAGAIN, or -EINTR on a signal.
    // With no thread idle, nothing happens.
    if (svc_request* request = service.idle.front()) {
        if (tracing())
            printk("svc: daemon %p woken up.\n", static_cast<void*>(request));
        wake_interruptible_sleepers(request->wait);
    }
}
