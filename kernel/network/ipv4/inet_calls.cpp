// The socket operations of the AF_INET family: each checks the socket's state and hands the call
// to the sock's transport, whose empty slots mean "not supported".
//
// Tasks only; the socket layer serialises the calls on one socket. Only the stream connect's error
// exit takes the sock's user lock.

#include "abi/fcntl.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "core/task.h"
#include "network/datagram.h"
#include "network/fib.h"
#include "network/inet_family.h"
#include "network/inet_reports.h"
#include "network/multicast.h"
#include "network/snmp.h"
#include "network/sock_helpers.h"

#include <algorithm>

namespace {

// Binding to port 1023 needs the capability, and port 1024 does not.
constexpr int PROT_SOCK = 1024; // ports below need the bind-service capability
// inet_socket_listen cuts larger backlogs down to this and does not refuse them.
constexpr int LISTEN_BACKLOG_MAX = 128;
// Largest 32-bit signed value, passed to the transport's close as a wait without a practical end.
constexpr long LINGER_FOREVER = 0x7fffffff;
constexpr u32 CLOSE_DELAY_CAP = 250; // ticks

// The two states in which a stream connect sleeps. Leaving both ends the wait, whether the
// handshake succeeded or failed.
constexpr u32 WAITING_FOR_HANDSHAKE =
    state_bit(sock_state::syn_sent) | state_bit(sock_state::syn_recv);

// Dereferences without a check, so the socket must still have its sock. Shutdown and release test
// the pointer themselves.
sock& sock_of_socket(socket& owner)
{
    return *owner.sock;
}

// Port 0 must be replaced by a picked port before this test, or it would count as a privileged
// one.
bool is_bindable(int port)
{
    return port >= PROT_SOCK || capable(capability::net_bind_service);
}

// The error exit of a stream connect: undoes a failed attempt and reports why.
int stream_connect_failed(socket& owner, sock& sk)
{
    // Runs only for a sock marked detached that is not closed yet. Clearing the mark at the end
    // keeps a later call from closing it twice.
    if (sk.detached && sk.state != sock_state::close) {
        lock_sock(sk);
        u8 old_state = std::exchange(sk.state, sock_state::close);
        // The timer is set to twice the retransmission timeout, but to no more than the cap: an
        // rto of 100 gives 200 ticks, an rto of 300 gives 250 and not 600.
        sock_timer_reset(sk, sock_timer_reason::done,
                         std::min<u32>(2 * sk.tcp.rto, CLOSE_DELAY_CAP));
        sk.prot->unhash(sk);
        // Only an established sock is in the gauge, so the old state decides; sk.state already
        // says close here.
        if (old_state == sock_state::established) {
            // The bottom half counts connections too, and this processor has no atomic decrement.
            brief_interrupt_guard masked;
            --tcp_counters.CurrEstab;
        }
        release_sock(sk);
        sk.detached = 0;
    }
    // Back to unconnected, so the caller may try another connect on the same socket.
    owner.state = socket_state::unconnected;
    // A caller that already read the error through SO_ERROR still learns the connect failed.
    int error = sock_error(sk);
    return error ? -error : -ECONNABORTED;
}

// Sleeps until the sock leaves the handshake states or has an error. Returning 0 says only that
// the wait is over; the caller must still look at the state and the error.
int wait_for_handshake(sock& sk)
{
    waiter queued{*sk.sleep};
    for (;;) {
        // The task state is set before the condition is tested. A wake-up that comes between the
        // test and schedule() then makes the task runnable again and is not lost.
        set_current_state(task_state::interruptible);
        if (!(state_bit(sk.state) & WAITING_FOR_HANDSHAKE) || sk.err)
            break;
        if (signal_pending()) {
            set_current_state(task_state::running);
            // The socket stays in connecting, so a restarted connect resumes the wait and does not
            // start a second attempt.
            return -ERESTARTSYS;
        }
        schedule();
    }
    set_current_state(task_state::running);
    return 0;
}

} // namespace

// A transport with a bind of its own takes over the whole call. Otherwise the sock must be closed
// and without a port, so a second bind is refused.
int inet_socket_bind(socket& owner, const socket_address* address, int length)
{
    sock& sk = sock_of_socket(owner);
    if (sk.prot->bind)
        return sk.prot->bind(sk, address, length);
    if (sk.state != sock_state::close || length < static_cast<int>(sizeof(inet_socket_address)) ||
        sk.local_port)
        return -EINVAL;

    // Read only after the length check above has shown that a full IPv4 address was passed.
    const inet_socket_address& wanted = inet_address_of(*address);
    route_type type = fib_address_type(wanted.address);
    if (wanted.address != INADDR_ANY && !inet_may_bind_to(type))
        return -EADDRNOTAVAIL;
    // The address is stored only once the port is settled, so a refused bind leaves none behind;
    // the conflict check already sees it, as it looks at the sock's bound address.
    be32 old_rcv_saddr = std::exchange(sk.rcv_saddr, wanted.address);
    u16 port = wanted.port.host();
    // Port 0 asks for any free port; if none is found it stays 0 and becomes -EAGAIN below.
    if (!port)
        port = sk.prot->pick_port();
    int error = 0;
    if (!port)
        error = -EAGAIN;
    else if (!is_bindable(port))
        error = -EACCES;
    else if (sk.prot->port_conflict(sk, port))
        error = -EADDRINUSE;
    if (error) {
        // Puts the earlier address back, so a failed bind leaves the sock as it was.
        sk.rcv_saddr = old_rcv_saddr;
        return error;
    }
    // rcv_saddr keeps a broadcast or multicast address for receiving, while saddr, the sending
    // address, is cleared for those two.
    sk.saddr = wanted.address;
    if (type == route_type::broadcast || type == route_type::multicast)
        sk.saddr = INADDR_ANY; // sent from whichever address routing picks

    // Both forms of the port, host order and network order, are set before the sock is hashed and
    // listed.
    sk.local_port = port;
    sk.src_port = to_be16(port);
    sk.dest_addr = INADDR_ANY;
    sk.dest_port = be16{};
    sk.prot->rehash(sk);
    inet_protocol_list_add(sk);
    // A route cached before the bind need not fit the new source address.
    inet_drop_route(sk);
    return 0;
}

int inet_datagram_connect(socket& owner, const socket_address* address, int length, unsigned)
{
    sock& sk = sock_of_socket(owner);
    // The sock gets a local port before the transport's connect runs, so the peer has a port to
    // answer to.
    if (inet_autobind(sk))
        return -EAGAIN;
    if (!sk.prot->connect)
        return -EOPNOTSUPP;
    return sk.prot->connect(sk, address, length);
}

// owner.state carries the attempt from call to call. Without blocking, the first call starts the
// handshake and returns -EINPROGRESS, calls during it return -EALREADY, the first one after it
// returns 0, and later ones return -EISCONN.
int inet_stream_connect(socket& owner, const socket_address* address, int length,
                        unsigned file_flags)
{
    sock& sk = sock_of_socket(owner);
    bool non_blocking = file_flags & O_NONBLOCK;

    switch (owner.state) {
    case socket_state::connecting:
        if (inet_is_connected(sk)) {
            owner.state = socket_state::connected;
            return 0;
        }
        if (sk.detached || sk.err)
            return stream_connect_failed(owner, sk);
        if (non_blocking)
            return -EALREADY;
        // A blocking caller joins the attempt already under way and waits for it below.
        break;
    case socket_state::unconnected: {
        if (inet_autobind(sk))
            return -EAGAIN;
        if (!sk.prot->connect)
            return -EOPNOTSUPP;
        // On an error the socket stays unconnected, since its state moves on only after the
        // transport has accepted the attempt.
        if (int error = sk.prot->connect(sk, address, length); error < 0)
            return error;
        owner.state = socket_state::connecting;
        break;
    }
    case socket_state::connected:
        return -EISCONN;
    default:
        return -EINVAL;
    }

    // The attempt may have ended already, so this is tested before -EINPROGRESS could be reported
    // for it.
    if (sk.state >= sock_state::time_wait && owner.state == socket_state::connecting)
        return stream_connect_failed(owner, sk);
    if (sk.state != sock_state::established && non_blocking)
        return -EINPROGRESS;
    if (state_bit(sk.state) & WAITING_FOR_HANDSHAKE)
        if (int error = wait_for_handshake(sk))
            return error;

    // Set before the outcome is checked; the failure exit sets it back to unconnected.
    owner.state = socket_state::connected;
    // A sock that has left the handshake without an error counts as connected even if it is no
    // longer established, for example because the peer has already begun to close.
    if (sk.state == sock_state::established || !sk.err)
        return 0;
    return stream_connect_failed(owner, sk);
}

// Replaces the sock that new_socket was created with by the one the transport hands out. The old
// sock is kept until nothing can fail any more.
int inet_socket_accept(socket& listening, socket& new_socket, unsigned file_flags)
{
    sock& listener = sock_of_socket(listening);
    if (listening.state != socket_state::unconnected || !(listening.flags & socket_flag::accepting))
        return -EINVAL;
    if (!listener.prot->accept)
        return -EOPNOTSUPP;

    sock* made = listener.prot->accept(listener, file_flags);
    if (!made)
        return -sock_error(listener);

    sock& precreated = *new_socket.sock;
    // The accepted sock takes over the wait queue, so wake-ups on it reach sleepers on the new
    // socket.
    made->sleep = precreated.sleep;
    made->socket = &new_socket;
    new_socket.sock = made;
    precreated.socket = nullptr;
    precreated.sleep = nullptr;

    // Cuts the accepted sock off from the socket before tearing it down, then gives the socket its
    // first sock back with the links both ways. Teardown may free the sock, so nothing may touch
    // it afterwards.
    auto undo = [&](int error) {
        made->sleep = nullptr;
        made->socket = nullptr;
        inet_socket_teardown(*made);
        new_socket.sock = &precreated;
        precreated.socket = &new_socket;
        precreated.sleep = &new_socket.wait;
        return error;
    };

    if (made->state != sock_state::established) {
        // The error is read from the sock as the argument, before undo tears that sock down.
        if (made->err > 0)
            return undo(-sock_error(*made));
        if (made->state == sock_state::close)
            return undo(-ECONNABORTED);
    }
    // From here undo must not run, because the sock it would restore is gone.
    inet_socket_teardown(precreated);
    new_socket.state = socket_state::connected;
    return 0;
}

int inet_socket_listen(socket& owner, int backlog)
{
    sock& sk = sock_of_socket(owner);
    if (owner.state != socket_state::unconnected || owner.type != SOCK_STREAM)
        return -EINVAL;
    // A sock that was accepted without blocking, or is connected, must not become a listener.
    if (sk.state != sock_state::close && sk.state != sock_state::listen)
        return -EINVAL;
    // A listener needs a port that peers can reach, so an unbound sock gets one here.
    if (inet_autobind(sk))
        return -EAGAIN;

    if (backlog == 0)
        backlog = 1;
    // The cast makes negative values huge, so -1 becomes 4294967295 and ends up as 128, like any
    // other oversized backlog.
    if (static_cast<unsigned>(backlog) > LISTEN_BACKLOG_MAX)
        backlog = LISTEN_BACKLOG_MAX;
    sk.max_ack_backlog = backlog;

    // On a sock that already listens, another call changes only the backlog limit; its queue count
    // and hashing stay as they are.
    if (sk.state != sock_state::listen) {
        sk.ack_backlog = 0;
        sk.state = sock_state::listen;
        inet_drop_route(sk);
        // Runs after the state change, so the transport rehashes the sock as a listener.
        sk.prot->rehash(sk);
        inet_protocol_list_add(sk);
        sk.write_space = [](sock&) {};
    }
    // Accept requires this flag, and recvmsg refuses a socket that has it.
    owner.flags |= socket_flag::accepting;
    return 0;
}

int inet_socket_getname(socket& owner, socket_address* address, int* length, bool peer)
{
    sock& sk = sock_of_socket(owner);
    // Built with zeroed padding and then copied out whole, so the caller gets no stale bytes.
    inet_socket_address name = {.family = AF_INET, .port = {}, .address = {}, .zero = {}};
    if (peer) {
        if (!inet_is_connected(sk))
            return -ENOTCONN;
        name.port = sk.dest_port;
        name.address = sk.dest_addr;
    } else {
        // The bound address comes first: after a multicast bind saddr is empty while rcv_saddr
        // still holds the group.
        name.address = sk.rcv_saddr != INADDR_ANY ? sk.rcv_saddr : sk.saddr;
        name.port = sk.src_port;
    }
    *reinterpret_cast<inet_socket_address*>(address) = name;
    *length = sizeof name;
    return 0;
}

int inet_socket_shutdown(socket& owner, int how)
{
    if (how < SHUT_RD || how > SHUT_RDWR)
        return -EINVAL;
    // Adding one turns the request into direction bits: SHUT_RD 0 becomes 1, SHUT_WR 1 becomes 2,
    // and SHUT_RDWR 2 becomes 3, which is both.
    unsigned mask = how + 1;
    sock* sk = owner.sock;
    // A non-blocking connect may have finished without another connect call to record it, so the
    // socket's state catches up here.
    if (sk && owner.state == socket_state::connecting && sk->state == sock_state::established)
        owner.state = socket_state::connected;
    if (!sk || !inet_is_connected(*sk))
        return -ENOTCONN;
    // Directions add up over calls and are not cleared here. The bits are set before the transport
    // and the state callback run, so both see them.
    sk->shutdown |= mask;
    if (sk->prot->shutdown)
        sk->prot->shutdown(*sk, mask);
    sk->state_change(*sk);
    return 0;
}

// A socket without a sock, such as one already released, has nothing left to do.
int inet_socket_release(socket& owner, socket*)
{
    sock* sk = owner.sock;
    if (!sk)
        return 0;
    if (owner.state != socket_state::unconnected)
        owner.state = socket_state::disconnecting;
    sk->state_change(*sk);
    ipv4_mc_socket_drop_all(*sk);

    long timeout = 0;
    // An exiting task does not linger; its close gets a timeout of 0.
    if (sk->linger && !(current->flags & task_flag::exiting))
        timeout = sk->linger_time ? LINGER_FOREVER : 0;

    // Both links are cut before close, as the sock may outlive the socket while its transport
    // finishes.
    sk->socket = nullptr;
    owner.sock = nullptr;
    sk->prot->close(*sk, timeout);
    return 0;
}

int inet_socket_sendmsg(socket& owner, msghdr& message, int length, scm_data&)
{
    sock& sk = sock_of_socket(owner);
    // A send side that was shut down answers -EPIPE before any pending error is looked at.
    // MSG_NOSIGNAL holds back only the signal, not the error.
    if (sk.shutdown & sock_shutdown::send) {
        if (!(message.flags & MSG_NOSIGNAL))
            send_sig(SIGPIPE, *current, sent_by::kernel);
        return -EPIPE;
    }
    if (!sk.prot->sendmsg)
        return -EOPNOTSUPP;
    if (int error = sock_error(sk))
        return -error;
    // Sending on an unbound sock binds it to a picked port first.
    if (inet_autobind(sk))
        return -EAGAIN;
    return sk.prot->sendmsg(sk, message, length);
}

int inet_socket_recvmsg(socket& owner, msghdr& message, int length, unsigned flags, scm_data&)
{
    sock& sk = sock_of_socket(owner);
    if (owner.flags & socket_flag::accepting)
        return -EINVAL;
    if (!sk.prot->recvmsg)
        return -EOPNOTSUPP;
    if (inet_autobind(sk))
        return -EAGAIN;
    int address_length = 0;
    // The transport takes the don't-wait flag as an argument of its own, so it is stripped from
    // the remaining flags.
    int result = sk.prot->recvmsg(sk, message, length, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT,
                                  &address_length);
    // Set only on success; a failed receive leaves the caller's name length alone.
    if (result >= 0)
        message.name_len = address_length;
    return result;
}

unsigned inet_socket_poll(open_file& file, socket& owner, poll_wait_table* table)
{
    sock& sk = sock_of_socket(owner);
    // A transport without a poll reports no events, as the result is a mask and cannot hold an
    // error code.
    return sk.prot->poll ? sk.prot->poll(file, owner, table) : 0;
}

int inet_socket_setsockopt(socket& owner, int level, int name, user_ptr<const void> value,
                           int length)
{
    sock& sk = sock_of_socket(owner);
    if (!sk.prot->setsockopt)
        return -EOPNOTSUPP;
    return sk.prot->setsockopt(sk, level, name, value, length);
}

int inet_socket_getsockopt(socket& owner, int level, int name, user_ptr<void> value,
                           user_ptr<int> length)
{
    sock& sk = sock_of_socket(owner);
    if (!sk.prot->getsockopt)
        return -EOPNOTSUPP;
    return sk.prot->getsockopt(sk, level, name, value, length);
}

// Declared here because both tables below point to it.
int inet_socket_ioctl(socket& owner, unsigned command, unsigned long argument);

// For SOCK_STREAM sockets: the connect that tracks the handshake, with accept and listen filled
// in.
constinit const socket_ops inet_stream_socket_ops = {
    .family = AF_INET,
    .dup = sock_no_dup,
    .release = inet_socket_release,
    .bind = inet_socket_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_socket_accept,
    .getname = inet_socket_getname,
    .poll = inet_socket_poll,
    .ioctl = inet_socket_ioctl,
    .listen = inet_socket_listen,
    .shutdown = inet_socket_shutdown,
    .setsockopt = inet_socket_setsockopt,
    .getsockopt = inet_socket_getsockopt,
    .fcntl = sock_no_fcntl,
    .sendmsg = inet_socket_sendmsg,
    .recvmsg = inet_socket_recvmsg,
};

// Shared by datagram and raw sockets. Accept and listen are stubs, and poll goes to the generic
// datagram version, not through the transport.
constinit const socket_ops inet_dgram_ops = {
    .family = AF_INET,
    .dup = sock_no_dup,
    .release = inet_socket_release,
    .bind = inet_socket_bind,
    .connect = inet_datagram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_socket_getname,
    .poll = datagram_poll,
    .ioctl = inet_socket_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_socket_shutdown,
    .setsockopt = inet_socket_setsockopt,
    .getsockopt = inet_socket_getsockopt,
    .fcntl = sock_no_fcntl,
    .sendmsg = inet_socket_sendmsg,
    .recvmsg = inet_socket_recvmsg,
};

// Null means no handler is installed, so test it before calling.
int (*rarp_ioctl_hook)(unsigned command, unsigned long argument) = nullptr;
