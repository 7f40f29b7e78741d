// Unix datagrams: each message is one buffer, charged to its sender and put straight on the
// receiver's queue, which holds at most `max_dgram_qlen` of them before senders wait.
//
// Senders that find a queue full sleep on `unix_dgram_wait`, which every receive and every release
// of a datagram sock wakes. The peer stays locked until the message is queued.

#include "core/scheduler.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "network/datagram.h"
#include "network/iovec.h"
#include "network/scm_messages.h"
#include "unix_internal.h"

namespace {

constexpr unsigned SEND_FLAGS = MSG_DONTWAIT | MSG_NOSIGNAL;
constexpr u32 DATA_ALIGNMENT = 16;

// Whether a buffer of `length` bytes could ever be allocated: the data area is rounded up and
// carries a count word behind it.
bool may_ever_fit(u32 length)
{
    constexpr u32 LARGEST = MAX_OBJECT_SIZE - sizeof(s32);
    return length <= LARGEST - (DATA_ALIGNMENT - 1);
}

iovec* vector_of(msghdr& message)
{
    return pointer_to<iovec>(message.iov);
}

// The peer to send to, locked for the caller, who may sleep before it queues the message: a named
// peer by its lookup, a connected one once more, since another task may connect the socket
// elsewhere meanwhile and drop the lock that `pair` keeps.
error_or<sock*> find_receiver(socket& owner, sock& sk, const unix_name* name)
{
    if (name) {
        error_or<sock*> found = unix_find_peer(*name, owner.type);
        if (!found)
            return found;
        sock* other = found.value();
        if (other->pair && other->pair != &sk) {
            unix_unlock(*other);
            return -EINVAL;
        }
        return other;
    }
    sock* other = sk.pair;
    if (!other)
        return -ENOTCONN;
    if (other->dead) {
        sk.pair = nullptr;
        unix_unlock(*other);
        return -ECONNRESET;
    }
    unix_lock(*other);
    return other;
}

// 0 once there is room in the peer's queue, 1 when the peer died meanwhile, or an error.
int wait_for_room(sock& sk, sock& other, bool dont_wait)
{
    while (skb_queue_len(other.receive_queue) >= unix_dgram_queue_limit()) {
        if (dont_wait)
            return -EAGAIN;
        interruptible_sleep_on(unix_dgram_wait);
        if (other.dead)
            return 1;
        if (sk.shutdown & sock_shutdown::send)
            return -EPIPE;
        if (signal_pending())
            return -ERESTARTSYS;
    }
    return 0;
}

// Hands the buffer to a peer with room for it. 0 or an error; the buffer is the peer's or still
// the caller's.
int deliver(socket& owner, sock& sk, const unix_name* name, skbuff& buffer, bool dont_wait)
{
    for (;;) {
        error_or<sock*> found = find_receiver(owner, sk, name);
        if (!found)
            return found.error();
        sock* other = found.value();
        int waited = wait_for_room(sk, *other, dont_wait);
        if (waited == 0) {
            skb_queue_tail(other->receive_queue, buffer);
            other->data_ready(*other, buffer.len);
        }
        unix_unlock(*other);
        if (waited <= 0)
            return waited;
    }
}

} // namespace

void unix_copy_sender_name(msghdr& message, const skbuff& buffer)
{
    auto* name = pointer_to<unix_socket_address>(message.name);
    const unix_addr* address = buffer.sock ? unix_area(*buffer.sock).address : nullptr;
    if (!address) {
        name->family = AF_UNIX;
        message.name_len = sizeof(u16);
        return;
    }
    memcpy(name, &address->name, address->len);
    message.name_len = address->len;
}

int unix_dgram_sendmsg(socket& owner, msghdr& message, int length, scm_data& control)
{
    sock& sk = *owner.sock;
    if (message.flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (message.flags & ~SEND_FLAGS)
        return -EINVAL;

    unix_name name;
    bool named = message.name_len != 0;
    if (named) {
        if (int error =
                unix_check_name(pointer_to<socket_address>(message.name), message.name_len, name))
            return error;
    } else if (!sk.pair) {
        return -ENOTCONN;
    }
    if (owner.pass_cred && !unix_area(sk).address)
        (void)unix_autobind(owner);

    // Waiting for send space would not make a buffer that no allocation can give.
    if (!may_ever_fit(length))
        return -EMSGSIZE;
    bool dont_wait = message.flags & MSG_DONTWAIT;
    int error;
    skbuff* buffer = sock_alloc_send_skb(sk, length, 0, dont_wait, error);
    if (!buffer)
        return error;

    unix_control(*buffer) = {.creds = control.creds, .fds = nullptr, .attributes = message.flags};
    if (control.fd_list)
        unix_attach_fds(control, *buffer);
    buffer->transport_header = buffer->data;
    error = memcpy_fromiovec(skb_put(*buffer, length), vector_of(message), length);
    if (!error)
        error = deliver(owner, sk, named ? &name : nullptr, *buffer, dont_wait);
    if (error) {
        kfree_skb(*buffer);
        return error;
    }
    return length;
}

int unix_dgram_recvmsg(socket& owner, msghdr& message, int size, unsigned flags, scm_data& control)
{
    sock& sk = *owner.sock;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    bool wants_name = message.name;
    message.name_len = 0;

    int error;
    skbuff* buffer = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT, error);
    if (!buffer)
        return error;
    wake_interruptible_sleepers(unix_dgram_wait);

    if (wants_name)
        unix_copy_sender_name(message, *buffer);
    u32 copied = buffer->len;
    if (static_cast<u32>(size) < copied) {
        message.flags |= MSG_TRUNC;
        copied = size;
    }
    error = skb_copy_datagram_iovec(*buffer, 0, vector_of(message), copied);
    if (error) {
        skb_free_datagram(sk, *buffer);
        return error;
    }

    unix_skb_control& carried = unix_control(*buffer);
    control.creds = carried.creds;
    if (!(flags & MSG_PEEK))
        unix_detach_fds(control, *buffer);
    else
        control.fd_list = scm_fp_dup(carried.fds);
    skb_free_datagram(sk, *buffer);
    return copied;
}
