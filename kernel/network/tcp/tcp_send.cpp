// Sending from a task: the caller's bytes are copied and summed into segments of the write queue,
// appended to a segment still waiting to leave when there is room, and pushed out as the sending
// rules allow.
//
// Runs under the user lock and may sleep, for the connection or for send space, always with the
// lock released.

#include "core/scheduler.h"
#include "core/signal.h"
#include "core/task.h"
#include "cpu_board/checksum.h"
#include "tcp_private.h"

namespace {

constexpr unsigned ALLOWED_SEND_FLAGS = MSG_OOB | MSG_DONTROUTE | MSG_DONTWAIT | MSG_NOSIGNAL;

bool connected(const sock& sk)
{
    return sk.state == sock_state::established || sk.state == sock_state::close_wait;
}

// 0 once the connection is up, else the error to report.
int tcp_wait_connected(sock& sk, unsigned flags)
{
    while (!connected(sk)) {
        if (sk.err)
            return -sock_error(sk);
        if (sk.state != sock_state::syn_sent && sk.state != sock_state::syn_recv) {
            if (sk.keepalive && !(flags & MSG_NOSIGNAL))
                send_sig(SIGPIPE, *current, sent_by::kernel);
            return -EPIPE;
        }
        if (flags & MSG_DONTWAIT)
            return -EAGAIN;
        if (signal_pending())
            return -ERESTARTSYS;
        u8 state = sk.state;
        {
            waiter queued{*sk.sleep};
            set_current_state(task_state::interruptible);
            if (sk.state == state && !sk.err) {
                release_sock(sk);
                schedule();
                lock_sock(sk);
            }
            set_current_state(task_state::running);
        }
    }
    return 0;
}

void tcp_wait_send_space(sock& sk)
{
    release_sock(sk);
    if (sk.snd_charged >= sk.snd_buf && sk.sleep) {
        if (sk.socket)
            sk.socket->flags &= ~socket_flag::no_space;
        waiter queued{*sk.sleep};
        for (;;) {
            set_current_state(task_state::interruptible);
            if (signal_pending() || sk.snd_charged < sk.snd_buf ||
                (sk.shutdown & sock_shutdown::send) || sk.err)
                break;
            schedule();
        }
        set_current_state(task_state::running);
    }
    lock_sock(sk);
}

// Copies `count` user bytes to `to`, adding them to `sum`; false on a fault.
bool copy_summed(address_t from, u8* to, u32 count, u32& sum)
{
    int error = 0;
    u32 result = csum_copy_from_user(user_ptr<const void>{from}, to, count, sum, error);
    if (error)
        return false;
    sum = result;
    return true;
}

// A fault appends nothing: stale kernel memory must not reach the peer.
bool append_to(skbuff& last, address_t from, u32 count)
{
    u8* to = last.tail;
    if (last.tailroom() < count)
        return false;
    if (last.len % 4) {
        u32 scratch = 0;
        if (!copy_summed(from, to, count, scratch))
            return false;
        skb_put(last, count);
        last.csum = tcp_checksum_data(last);
        return true;
    }
    u32 sum = last.csum;
    if (!copy_summed(from, to, count, sum))
        return false;
    skb_put(last, count);
    last.csum = sum;
    return true;
}

} // namespace

int tcp_send_user_data(sock& sk, msghdr& message)
{
    tcp_control_block& tp = sk.tcp;
    unsigned flags = message.flags;
    int result = 0;
    lock_sock(sk);
    if (!connected(sk)) {
        if (int error = tcp_wait_connected(sk, flags)) {
            tcp_push(sk);
            release_sock(sk);
            return error;
        }
    }
    if (sk.socket)
        sk.socket->flags &= ~socket_flag::no_space;
    u32 mss = tcp_current_mss(sk);
    int copied = 0;
    bool stopped = false;
    auto* vector = pointer_to<iovec>(message.iov);
    for (u32 element = 0; element < message.iov_count && !stopped; ++element) {
        address_t from = vector[element].base;
        u32 left = vector[element].len;
        bool last_element = element + 1 == message.iov_count;
        while (left) {
            if (sk.err) {
                result = copied ? copied : -sock_error(sk);
                stopped = true;
                break;
            }
            if (sk.shutdown & sock_shutdown::send) {
                if (!copied && !(flags & MSG_NOSIGNAL))
                    send_sig(SIGPIPE, *current, sent_by::kernel);
                result = copied ? copied : -EPIPE;
                stopped = true;
                break;
            }
            skbuff* last = skb_peek_tail(sk.write_queue);
            if (tp.unsent_head && last && !(flags & MSG_OOB) && last->tailroom() &&
                last->len < mss && tp.snd_next < tcp_segment(*last).end_seq) {
                u32 n = std::min({last->tailroom(), mss - last->len, left});
                if (!append_to(*last, from, n)) {
                    result = -EFAULT;
                    stopped = true;
                    break;
                }
                tp.queued_seq += n;
                tcp_segment(*last).end_seq += n;
                copied += static_cast<int>(n);
                from += n;
                left -= n;
                if (!left && last_element)
                    tcp_segment(*last).flags |= tcp_flag::psh;
                continue;
            }

            s32 usable = static_cast<s32>(tp.snd_window + tp.snd_unacked - tp.snd_next);
            u32 n = mss;
            if (usable > static_cast<s32>(tp.max_window / 2) && usable <= static_cast<s32>(mss))
                n = static_cast<u32>(usable);
            n = std::min(n, left);
            u32 room = n;
            bool queue_only = false;
            if (n < std::min(tp.max_window / 2, mss) && !(flags & MSG_OOB)) {
                room = std::max(n, std::min(tp.max_window, mss));
                queue_only = true;
            }
            skbuff* buffer = sock_wmalloc(sk, TCP_SEND_RESERVE + room, false, ALLOC_KERNEL);
            if (!buffer) {
                if (sk.socket)
                    sk.socket->flags |= socket_flag::no_space;
                if (flags & MSG_DONTWAIT) {
                    result = copied ? copied : -EAGAIN;
                    stopped = true;
                    break;
                }
                if (signal_pending()) {
                    result = copied ? copied : -ERESTARTSYS;
                    stopped = true;
                    break;
                }
                tcp_push(sk);
                tcp_wait_send_space(sk);
                mss = tcp_current_mss(sk);
                continue;
            }
            skb_reserve(*buffer, TCP_SEND_RESERVE);
            tcp_segment_info& info = tcp_segment(*buffer);
            info.flags = tcp_flag::ack;
            if ((n == left && last_element) || usable > static_cast<s32>(tp.max_window / 2))
                info.flags |= tcp_flag::psh;
            if (flags & MSG_OOB) {
                info.flags |= tcp_flag::urg;
                info.urgent_ptr = static_cast<u16>(n);
            } else {
                info.urgent_ptr = 0;
            }
            info.sacked = 0;
            u32 sum = 0;
            if (!copy_summed(from, buffer->tail, n, sum)) {
                kfree_skb(*buffer);
                result = -EFAULT;
                stopped = true;
                break;
            }
            skb_put(*buffer, n);
            buffer->csum = sum;
            info.seq = tp.queued_seq;
            info.end_seq = info.seq + n;
            copied += static_cast<int>(n);
            from += n;
            left -= n;
            tcp_queue_segment(sk, *buffer, queue_only);
        }
    }
    if (!stopped) {
        sk.err = 0;
        result = copied;
    }
    tcp_push(sk);
    release_sock(sk);
    return result;
}

int tcp_v4_send_message(sock& sk, msghdr& message, int)
{
    if (message.flags & ~ALLOWED_SEND_FLAGS)
        return -EINVAL;
    if (message.name) {
        if (message.name_len < sizeof(inet_socket_address))
            return -EINVAL;
        const auto& to = *pointer_to<const inet_socket_address>(message.name);
        if (to.family != 0 && to.family != AF_INET)
            return -EINVAL;
        if (sk.state == sock_state::close)
            return -ENOTCONN;
        if (to.port != sk.dest_port || to.address != sk.dest_addr)
            return -EISCONN;
    }
    return tcp_send_user_data(sk, message);
}
