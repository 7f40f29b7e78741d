// Connecting Unix sockets: listening, connecting a stream to a listener and accepting it, pointing
// a datagram socket at a peer, making pairs, and shutting either direction.
//
// A stream connection request travels as a 1-byte buffer on the listener's queue, charged to the
// sock made for the server's side, until an accept takes that sock. Connectors wait for room in a
// backlog on `unix_ack_wait`. All of it runs in tasks; everything found by name stays locked
// across the sleeps of the steps that use it.

#include "core/scheduler.h"
#include "unix_internal.h"

namespace {

constexpr unsigned MAX_BACKLOG = 128;

// A sock made for a connection that did not come about.
void discard_sock(sock& sk)
{
    sk.dead = 1;
    sk.socket = nullptr;
    sk.sleep = nullptr;
    unix_destroy_socket(sk);
}

bool refuses_connections(const sock& listener)
{
    return listener.dead || listener.state != sock_state::listen;
}

// Waits for room in the backlog of the listener found by `name`, which it gives locked.
// Every failure of the lookup is a refusal.
error_or<sock*> find_listener(socket& owner, const unix_name& name, unsigned file_flags)
{
    for (;;) {
        error_or<sock*> found = unix_find_peer(name, owner.type);
        if (!found)
            return -ECONNREFUSED;
        sock* other = found.value();
        if (other->ack_backlog < other->max_ack_backlog)
            return other;

        bool refused = refuses_connections(*other);
        unix_unlock(*other);
        if (refused)
            return -ECONNREFUSED;
        if (file_flags & O_NONBLOCK)
            return -EAGAIN;
        interruptible_sleep_on(unix_ack_wait);
        if (signal_pending())
            return -ERESTARTSYS;
    }
}

int connection_refusal(const socket& owner, const sock& sk, const sock& listener)
{
    if (owner.state == socket_state::connected)
        return -EISCONN;
    if (owner.state != socket_state::unconnected || sk.state != sock_state::close)
        return -EINVAL;
    if (refuses_connections(listener))
        return -ECONNREFUSED;
    return 0;
}

void share_name(sock& accepted, sock& listener)
{
    unix_sock_area& from = unix_area(listener);
    unix_sock_area& to = unix_area(accepted);
    if (from.address) {
        brief_interrupt_guard masked;
        ++from.address->refcnt;
        to.address = from.address;
    }
    if (from.dentry)
        to.dentry = ref{from.dentry}.release();
}

void join(sock& sk, sock& server_side, sock& listener)
{
    sk.pair = &server_side;
    unix_lock(server_side);
    sk.state = sock_state::established;
    sk.peer_cred = listener.peer_cred;

    server_side.pair = &sk;
    unix_lock(sk);
    server_side.state = sock_state::established;
    server_side.type = SOCK_STREAM;
    server_side.peer_cred = unix_caller_credentials();
    share_name(server_side, listener);
}

} // namespace

int unix_listen(socket& owner, int backlog)
{
    sock& sk = *owner.sock;
    if (owner.state != socket_state::unconnected)
        return -EINVAL;
    if (sk.type != SOCK_STREAM)
        return -EOPNOTSUPP;
    if (!unix_area(sk).address)
        return -EINVAL;

    // A backlog of none would keep every connector waiting for ever.
    sk.max_ack_backlog = std::clamp(static_cast<unsigned>(backlog), 1U, MAX_BACKLOG);
    sk.state = sock_state::listen;
    owner.flags |= socket_flag::accepting;
    sk.peer_cred = unix_caller_credentials();
    return 0;
}

int unix_stream_connect(socket& owner, const socket_address* address, int length,
                        unsigned file_flags)
{
    sock& sk = *owner.sock;
    unix_name name;
    if (int error = unix_check_name(address, length, name))
        return error;

    error_or<sock*> found = find_listener(owner, name, file_flags);
    if (!found)
        return found.error();
    sock* listener = found.value();

    sock* server_side = unix_create_sock(nullptr, true);
    skbuff* request = server_side ? sock_wmalloc(*server_side, 1, false, ALLOC_KERNEL) : nullptr;
    int error = connection_refusal(owner, sk, *listener);
    if (!error && !request)
        error = -ENOMEM;
    // Naming may sleep, and the listener may go meanwhile.
    if (!error && !unix_area(sk).address) {
        (void)unix_autobind(owner);
        error = connection_refusal(owner, sk, *listener);
    }
    if (error) {
        if (request)
            kfree_skb(*request);
        if (server_side)
            discard_sock(*server_side);
        unix_unlock(*listener);
        return error;
    }

    unix_control(*request) = {
        .creds = unix_caller_credentials(), .fds = nullptr, .attributes = UNIX_CONNECTION_REQUEST};
    owner.state = socket_state::connected;
    join(sk, *server_side, *listener);

    ++listener->ack_backlog;
    skb_queue_tail(listener->receive_queue, *request);
    listener->data_ready(*listener, 0);
    unix_unlock(*listener);
    return 0;
}

int unix_accept(socket& listening, socket& new_socket, unsigned file_flags)
{
    if (listening.state != socket_state::unconnected || !(listening.flags & socket_flag::accepting))
        return -EINVAL;
    sock& sk = *listening.sock;
    if (sk.type != SOCK_STREAM)
        return -EOPNOTSUPP;
    if (sk.state != sock_state::listen)
        return -EINVAL;

    for (;;) {
        skbuff* buffer = skb_dequeue(sk.receive_queue);
        if (!buffer) {
            if (file_flags & O_NONBLOCK)
                return -EAGAIN;
            interruptible_sleep_on(*sk.sleep);
            if (signal_pending())
                return -ERESTARTSYS;
            continue;
        }
        if (!(unix_control(*buffer).attributes & UNIX_CONNECTION_REQUEST)) {
            if (buffer->sock)
                buffer->sock->state_change(*buffer->sock);
            kfree_skb(*buffer);
            continue;
        }

        sock& connection = *buffer->sock;
        if (sk.ack_backlog-- == sk.max_ack_backlog)
            wake_interruptible_sleepers(unix_ack_wait);

        new_socket.state = socket_state::connected;
        sock* made = std::exchange(new_socket.sock, &connection);
        connection.socket = &new_socket;
        connection.sleep = &new_socket.wait;
        kfree_skb(*buffer);
        if (made)
            discard_sock(*made);
        return 0;
    }
}

int unix_dgram_connect(socket& owner, const socket_address* address, int length, unsigned)
{
    sock& sk = *owner.sock;
    if (address->family == AF_UNSPEC) {
        if (sock* old = std::exchange(sk.pair, nullptr))
            unix_unlock(*old);
        owner.state = socket_state::unconnected;
        return 0;
    }

    unix_name name;
    if (int error = unix_check_name(address, length, name))
        return error;
    error_or<sock*> found = unix_find_peer(name, owner.type);
    if (!found)
        return found.error();
    sock* other = found.value();
    if (other->pair && other->pair != &sk) {
        unix_unlock(*other);
        return -EINVAL;
    }

    // The lookup's lock is the one that `pair` keeps.
    if (sock* old = std::exchange(sk.pair, other))
        unix_unlock(*old);
    owner.state = socket_state::connected;
    if (owner.pass_cred && !unix_area(sk).address)
        (void)unix_autobind(owner);
    return 0;
}

int unix_socketpair(socket& first, socket& second)
{
    sock& one = *first.sock;
    sock& two = *second.sock;
    unix_lock(one);
    unix_lock(two);
    one.pair = &two;
    two.pair = &one;
    if (one.type == SOCK_STREAM) {
        one.state = two.state = sock_state::established;
        first.state = second.state = socket_state::connected;
    }
    return 0;
}

int unix_shutdown(socket& owner, int how)
{
    auto mode = static_cast<u16>((how + 1) & (sock_shutdown::receive | sock_shutdown::send));
    if (!mode)
        return 0;
    sock& sk = *owner.sock;
    sk.shutdown |= mode;
    sk.state_change(sk);

    sock* peer = sk.pair;
    if (!peer || sk.type != SOCK_STREAM || peer->pair != &sk)
        return 0;
    u16 mirror = (mode & sock_shutdown::receive ? sock_shutdown::send : 0) |
                 (mode & sock_shutdown::send ? sock_shutdown::receive : 0);
    peer->shutdown |= mirror;
    if (mirror & sock_shutdown::receive)
        peer->data_ready(*peer, 0);
    else
        peer->state_change(*peer);
    return 0;
}
