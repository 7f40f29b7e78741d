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

// One call's send: the segment size it works to, what it has queued, and how it ends once
// `stopped`.
struct send_call {
    sock& sk;
    unsigned flags;
    u32 mss;
    int copied = 0;
    int result = 0;
    bool stopped = false;

    void stop(int with)
    {
        result = with;
        stopped = true;
    }
};

// The bytes still to queue from one element of the user's vector.
struct send_span {
    address_t from;
    u32 left;
    bool last_element;

    void advance(u32 count)
    {
        from += count;
        left -= count;
    }
};

// False, with the call stopped, once the sock may send no more. Bytes already queued are returned.
bool may_go_on(send_call& call)
{
    sock& sk = call.sk;
    if (sk.err) {
        call.stop(call.copied ? call.copied : -sock_error(sk));
        return false;
    }
    if (sk.shutdown & sock_shutdown::send) {
        if (!call.copied && !(call.flags & MSG_NOSIGNAL))
            send_sig(SIGPIPE, *current, sent_by::kernel);
        call.stop(call.copied ? call.copied : -EPIPE);
        return false;
    }
    return true;
}

// The segment at the tail of the queue that has not left yet and is still short of the MSS.
skbuff* open_tail_segment(const send_call& call)
{
    const tcp_control_block& tp = call.sk.tcp;
    skbuff* last = skb_peek_tail(call.sk.write_queue);
    if (tp.unsent_head && last && !(call.flags & MSG_OOB) && last->tailroom() &&
        last->len < call.mss && tp.snd_next < tcp_segment(*last).end_seq)
        return last;
    return nullptr;
}

void append_step(send_call& call, skbuff& last, send_span& span)
{
    tcp_control_block& tp = call.sk.tcp;
    u32 n = std::min({last.tailroom(), call.mss - last.len, span.left});
    if (!append_to(last, span.from, n)) {
        call.stop(-EFAULT);
        return;
    }
    tp.queued_seq += n;
    tcp_segment(last).end_seq += n;
    call.copied += static_cast<int>(n);
    span.advance(n);
    if (!span.left && span.last_element)
        tcp_segment(last).flags |= tcp_flag::psh;
}

// Stops the call when it may not wait for send space; else pushes what is queued and waits.
void wait_for_space(send_call& call)
{
    sock& sk = call.sk;
    if (sk.socket)
        sk.socket->flags |= socket_flag::no_space;
    if (call.flags & MSG_DONTWAIT) {
        call.stop(call.copied ? call.copied : -EAGAIN);
        return;
    }
    if (signal_pending()) {
        call.stop(call.copied ? call.copied : -ERESTARTSYS);
        return;
    }
    tcp_push(sk);
    tcp_wait_send_space(sk);
    call.mss = tcp_current_mss(sk);
}

// A new segment holds an MSS, or what a window of more than half the largest seen allows. A short
// one is given room to grow and waits in the queue for more, unless it is urgent.
void new_segment_step(send_call& call, send_span& span)
{
    sock& sk = call.sk;
    tcp_control_block& tp = sk.tcp;
    s32 usable = static_cast<s32>(tp.snd_window + tp.snd_unacked - tp.snd_next);
    u32 n = call.mss;
    if (usable > static_cast<s32>(tp.max_window / 2) && usable <= static_cast<s32>(call.mss))
        n = static_cast<u32>(usable);
    n = std::min(n, span.left);
    u32 room = n;
    bool queue_only = false;
    if (n < std::min(tp.max_window / 2, call.mss) && !(call.flags & MSG_OOB)) {
        room = std::max(n, std::min(tp.max_window, call.mss));
        queue_only = true;
    }
    skbuff* buffer = sock_wmalloc(sk, TCP_SEND_RESERVE + room, false, ALLOC_KERNEL);
    if (!buffer) {
        wait_for_space(call);
        return;
    }
    skb_reserve(*buffer, TCP_SEND_RESERVE);
    tcp_segment_info& info = tcp_segment(*buffer);
    info.flags = tcp_flag::ack;
    if ((n == span.left && span.last_element) || usable > static_cast<s32>(tp.max_window / 2))
        info.flags |= tcp_flag::psh;
    if (call.flags & MSG_OOB) {
        info.flags |= tcp_flag::urg;
        info.urgent_ptr = static_cast<u16>(n);
    } else {
        info.urgent_ptr = 0;
    }
    info.sacked = 0;
    u32 sum = 0;
    if (!copy_summed(span.from, buffer->tail, n, sum)) {
        kfree_skb(*buffer);
        call.stop(-EFAULT);
        return;
    }
    skb_put(*buffer, n);
    buffer->csum = sum;
    info.seq = tp.queued_seq;
    info.end_seq = info.seq + n;
    call.copied += static_cast<int>(n);
    span.advance(n);
    tcp_queue_segment(sk, *buffer, queue_only);
}

void send_element(send_call& call, send_span span)
{
    while (span.left && may_go_on(call)) {
        if (skbuff* last = open_tail_segment(call))
            append_step(call, *last, span);
        else
            new_segment_step(call, span);
        if (call.stopped)
            return;
    }
}

} // namespace

int tcp_send_user_data(sock& sk, msghdr& message)
{
    unsigned flags = message.flags;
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

    send_call call{.sk = sk, .flags = flags, .mss = tcp_current_mss(sk)};
    auto* vector = pointer_to<iovec>(message.iov);
    for (u32 element = 0; element < message.iov_count && !call.stopped; ++element)
        send_element(call, {.from = vector[element].base,
                            .left = vector[element].len,
                            .last_element = element + 1 == message.iov_count});
    if (!call.stopped) {
        sk.err = 0;
        call.result = call.copied;
    }
    tcp_push(sk);
    release_sock(sk);
    return call.result;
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
