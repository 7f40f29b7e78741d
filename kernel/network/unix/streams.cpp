// Unix streams: data goes in buffers of at most half the sender's allowance straight onto the
// peer's queue, and a read joins them again, but never the data of senders with different
// credentials.
//
// The read semaphore lets one reader at a time take from a queue, and is given up while it waits,
// so that a writer on the same socket is never shut out. Senders wait in `sock_alloc_send_skb`
// for their own buffers to be read.

#include "core/scheduler.h"
#include "core/signal.h"
#include "network/iovec.h"
#include "network/scm_messages.h"
#include "unix_internal.h"

namespace {

constexpr unsigned SEND_FLAGS = MSG_DONTWAIT | MSG_NOSIGNAL;
constexpr s32 BUFFER_OVERHEAD = 16;
constexpr u32 SMALL_PIECE = 4080; // what a page-sized allocation holds

iovec* vector_of(msghdr& message)
{
    return pointer_to<iovec>(message.iov);
}

int broken_pipe(unsigned flags)
{
    if (!(flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, *current, sent_by::kernel);
    return -EPIPE;
}

bool same_credentials(const credentials& one, const credentials& other)
{
    return one.pid == other.pid && one.uid == other.uid && one.gid == other.gid;
}

// Sleeps once, unless there is something to take already.
void unix_data_wait(socket& owner, sock& sk)
{
    waiter queued{*sk.sleep};
    set_current_state(task_state::interruptible);
    if (sk.receive_queue.empty() && !sk.err && !(sk.shutdown & sock_shutdown::receive) &&
        !signal_pending()) {
        owner.flags |= socket_flag::reader_waits;
        schedule();
        owner.flags &= ~socket_flag::reader_waits;
    }
    set_current_state(task_state::running);
}

// Why a reader that found the queue empty stops: 0 to look again, 1 to end the read with what
// it has, or an error.
int wait_for_data(socket& owner, sock& sk, counting_sem& readsem, unsigned flags)
{
    if (int pending = sock_error(sk))
        return -pending;
    if (sk.shutdown & sock_shutdown::receive)
        return 1;
    sem_up(readsem);
    int result = 0;
    if (flags & MSG_DONTWAIT) {
        result = -EAGAIN;
    } else {
        unix_data_wait(owner, sk);
        if (signal_pending())
            result = -ERESTARTSYS;
    }
    // Taken again in every case: the reader's guard gives it back once at the end of the read.
    sem_down(readsem);
    return result;
}

// Copies up to `room` bytes of a dequeued buffer to the reader, with its sender's credentials and
// descriptors, and puts back what is left. Gives the bytes copied, or -EFAULT; `go_on` says
// whether the read may take the next buffer.
int take_from_buffer(sock& sk, skbuff& buffer, iovec* vector, u32 room, unsigned flags,
                     scm_data& control, bool& go_on)
{
    unix_skb_control& carried = unix_control(buffer);
    u32 chunk = std::min(buffer.len, room);
    if (memcpy_toiovec(vector, buffer.data, chunk)) {
        skb_queue_head(sk.receive_queue, buffer);
        return -EFAULT;
    }
    control.creds = carried.creds;

    if (flags & MSG_PEEK) {
        if (carried.fds && !control.fd_list)
            control.fd_list = scm_fp_dup(carried.fds);
        skb_queue_head(sk.receive_queue, buffer);
        return static_cast<int>(chunk);
    }
    skb_pull(buffer, chunk);
    if (carried.fds)
        unix_detach_fds(control, buffer);
    if (buffer.len) {
        skb_queue_head(sk.receive_queue, buffer);
        return static_cast<int>(chunk);
    }
    kfree_skb(buffer);
    go_on = !control.fd_list;
    return static_cast<int>(chunk);
}

} // namespace

void unix_write_space(sock& sk)
{
    if (sk.dead)
        return;
    if (sk.sleep)
        wake_interruptible_sleepers(*sk.sleep);
    if (sk.snd_buf - sk.snd_charged >= SOCK_MIN_WRITE_SPACE)
        sock_wake_async(sk.socket, async_wake::space);
}

int unix_stream_sendmsg(socket& owner, msghdr& message, int length, scm_data& control)
{
    sock& sk = *owner.sock;
    unsigned flags = message.flags;
    if (sk.state == sock_state::listen)
        return -EINVAL;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (flags & ~SEND_FLAGS)
        return -EINVAL;
    if (message.name_len)
        return owner.state == socket_state::connected ? -EISCONN : -EOPNOTSUPP;
    sock* other = sk.pair;
    if (!other)
        return -ENOTCONN;
    if (sk.shutdown & sock_shutdown::send)
        return broken_pipe(flags);

    int sent = 0;
    while (sent < length) {
        u32 size = std::min(length - sent, sk.snd_buf / 2 - BUFFER_OVERHEAD);
        u32 fallback = size > SMALL_PIECE ? SMALL_PIECE : 0;
        int error;
        skbuff* buffer = sock_alloc_send_skb(sk, size, fallback, flags & MSG_DONTWAIT, error);
        // The peer may have gone while this waited for room.
        if (!buffer && error == -EPIPE && !sent)
            return broken_pipe(flags);
        if (!buffer)
            return sent ? sent : error;
        size = std::min(size, buffer->tailroom());

        unix_control(*buffer) = {.creds = control.creds, .fds = nullptr, .attributes = flags};
        if (control.fd_list)
            unix_attach_fds(control, *buffer);
        if (memcpy_fromiovec(skb_put(*buffer, size), vector_of(message), size)) {
            kfree_skb(*buffer);
            return sent ? sent : -EFAULT;
        }
        if (other->dead || (sk.shutdown & sock_shutdown::send)) {
            kfree_skb(*buffer);
            return sent ? sent : broken_pipe(flags);
        }
        skb_queue_tail(other->receive_queue, *buffer);
        other->data_ready(*other, size);
        sent += size;
    }
    return sent;
}

int unix_stream_recvmsg(socket& owner, msghdr& message, int size, unsigned flags, scm_data& control)
{
    sock& sk = *owner.sock;
    if (sk.state == sock_state::listen)
        return -EINVAL;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    int target = flags & MSG_WAITALL ? size : 1;
    bool wants_name = message.name;
    message.name_len = 0;
    iovec* vector = vector_of(message);

    counting_sem& readsem = unix_area(sk).readsem;
    semaphore_guard reading{readsem};
    int copied = 0;
    bool first = true;
    while (copied < size) {
        skbuff* buffer = skb_dequeue(sk.receive_queue);
        if (!buffer) {
            if (copied >= target)
                break;
            int reason = wait_for_data(owner, sk, readsem, flags);
            if (reason == 0)
                continue;
            if (reason < 0 && !copied)
                copied = reason;
            break;
        }

        if (!first && !same_credentials(unix_control(*buffer).creds, control.creds)) {
            skb_queue_head(sk.receive_queue, *buffer);
            break;
        }
        if (first && wants_name)
            unix_copy_sender_name(message, *buffer);
        first = false;

        bool go_on = false;
        int taken = take_from_buffer(sk, *buffer, vector, size - copied, flags, control, go_on);
        if (taken < 0) {
            if (!copied)
                copied = taken;
            break;
        }
        copied += taken;
        if (!go_on)
            break;
    }
    return copied;
}
