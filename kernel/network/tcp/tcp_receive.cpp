// Receiving in a task: bytes are copied from the receive queue in sequence order, stopping at the
// urgent mark; the urgent byte itself is read apart; and reading frees buffers and may open the
// window, which the peer then hears of at once.
//
// Runs under the user lock and sleeps for data with the lock released.

#include "core/printk.h"
#include "core/scheduler.h"
#include "network/iovec.h"
#include "tcp_private.h"

namespace {

bool urgent_pending(const tcp_control_block& tp)
{
    return tp.urgent_data != 0 && tp.urgent_data != tcp_urgent::read;
}

void fill_name(sock& sk, msghdr& message, int* address_length)
{
    if (message.name)
        sk.tcp.family_ops->fill_peer_address(sk, *pointer_to<socket_address>(message.name));
    if (address_length)
        *address_length = sk.tcp.family_ops->address_len;
}

int tcp_receive_urgent(sock& sk, msghdr& message, int length, unsigned flags, int* address_length)
{
    tcp_control_block& tp = sk.tcp;
    if (sk.urg_inline || tp.urgent_data == 0 || tp.urgent_data == tcp_urgent::read)
        return -EINVAL;
    if (sk.err)
        return -sock_error(sk);
    if (sk.done)
        return -ENOTCONN;
    if (sk.state == sock_state::close || (sk.shutdown & sock_shutdown::receive)) {
        sk.done = 1;
        return 0;
    }
    lock_sock(sk);
    if (!(tp.urgent_data & tcp_urgent::captured)) {
        release_sock(sk);
        return -EAGAIN;
    }
    u8 byte = static_cast<u8>(tp.urgent_data & 0xff);
    if (!(flags & MSG_PEEK))
        tp.urgent_data = tcp_urgent::read;
    fill_name(sk, message, address_length);
    message.flags |= MSG_OOB;
    release_sock(sk);
    if (length < 1) {
        message.flags |= MSG_TRUNC;
        return 1;
    }
    if (memcpy_toiovec(pointer_to<iovec>(message.iov), &byte, 1))
        return -EFAULT;
    return 1;
}

// One call's read: where it stands in the sequence (the sock's own counter, or a copy of it when
// peeking), what it still wants, and how it ends.
struct read_call {
    sock& sk;
    u32& position;
    iovec* vector;
    int length;
    int target;
    bool peek;
    bool dont_wait;
    int copied = 0;
    int result = 0;
    bool failed = false;

    void fail(int error)
    {
        result = error;
        failed = true;
    }
};

// The buffer that holds the read's position and the offset in it, or the buffer whose FIN comes
// next. Buffers passed over were read to the end, and are marked for release unless peeking.
struct read_point {
    skbuff* buffer;
    u32 offset;
    bool fin;
};

read_point find_read_point(read_call& call)
{
    for (skbuff& buffer : call.sk.receive_queue.buffers) {
        tcp_segment_info& info = tcp_segment(buffer);
        if (seq_before(call.position, info.seq)) {
            printk("<6>recvmsg bug: copied %X seq %X\n", call.position, info.seq);
            break;
        }
        const tcp_header& header = tcp_header_of(buffer);
        u32 offset = call.position - info.seq - ((header.flags & tcp_flag::syn) ? 1 : 0);
        if (offset < buffer.len)
            return {.buffer = &buffer, .offset = offset, .fin = false};
        if (header.flags & tcp_flag::fin)
            return {.buffer = &buffer, .offset = offset, .fin = true};
        if (!call.peek)
            buffer.used = 1;
    }
    return {.buffer = nullptr, .offset = 0, .fin = false};
}

// Sleeps, with the user lock released, unless data, an error, the end or a signal came meanwhile.
void sleep_for_data(sock& sk, u32 position, int copied)
{
    tcp_release_read_buffers(sk, copied);
    release_sock(sk);
    if (sk.socket)
        sk.socket->flags |= socket_flag::reader_waits;
    set_current_state(task_state::interruptible);
    if (position == sk.tcp.rcv_next && !sk.err && !(sk.shutdown & sock_shutdown::receive) &&
        sk.state != sock_state::close && !signal_pending())
        schedule();
    set_current_state(task_state::running);
    if (sk.socket)
        sk.socket->flags &= ~socket_flag::reader_waits;
    lock_sock(sk);
}

// With nothing to read: false when the call ends here, true after a sleep for more. Bytes already
// taken are returned, and an error then stays pending for the next call.
bool wait_for_data(read_call& call)
{
    sock& sk = call.sk;
    if (call.copied >= call.target)
        return false;
    if (sk.err && !call.peek) {
        if (!call.copied)
            call.fail(-sock_error(sk));
        return false;
    }
    if (sk.shutdown & sock_shutdown::receive) {
        sk.done = 1;
        return false;
    }
    if (sk.state == sock_state::close) {
        if (!sk.done)
            sk.done = 1;
        else if (!call.copied)
            call.fail(-ENOTCONN);
        return false;
    }
    if (call.dont_wait) {
        if (!call.copied)
            call.fail(-EAGAIN);
        return false;
    }
    sleep_for_data(sk, call.position, call.copied);
    return true;
}

// How many bytes from `offset` may be copied before the urgent byte; the byte itself is skipped
// when it is not read inline.
u32 count_before_urgent(read_call& call, u32& offset, u32 count)
{
    tcp_control_block& tp = call.sk.tcp;
    if (!urgent_pending(tp))
        return count;
    u32 urgent = tp.urgent_seq - call.position;
    if (urgent >= count)
        return count;
    if (urgent == 0 && !call.sk.urg_inline) {
        ++call.position;
        ++offset;
        return count - 1;
    }
    return urgent > 0 ? urgent : count;
}

// Copies what the call wants from the buffer at `point`: false when the call ends.
bool copy_from(read_call& call, read_point point)
{
    sock& sk = call.sk;
    tcp_control_block& tp = sk.tcp;
    skbuff& found = *point.buffer;
    u32 offset = point.offset;
    take_reference(found);
    u32 n = std::min<u32>(found.len - offset, static_cast<u32>(call.length));
    n = count_before_urgent(call, offset, n);
    call.position += n;
    if (memcpy_toiovec(call.vector, found.data + offset, n)) {
        kfree_skb(found);
        call.fail(-EFAULT);
        return false;
    }
    call.copied += static_cast<int>(n);
    call.length -= static_cast<int>(n);
    if (tp.urgent_data && seq_after(tp.copied, tp.urgent_seq))
        tp.urgent_data = 0;
    bool rest = offset + n < found.len;
    if (!rest && !call.peek) {
        found.used = 1;
        if (tcp_header_of(found).flags & tcp_flag::fin) {
            ++call.position;
            sk.shutdown |= sock_shutdown::receive;
            kfree_skb(found);
            return false;
        }
    }
    kfree_skb(found);
    return true;
}

// One step of the read: false when the call ends. A read that has bytes stops at the urgent mark.
bool read_step(read_call& call)
{
    sock& sk = call.sk;
    if (call.copied && urgent_pending(sk.tcp) && sk.tcp.urgent_seq == call.position)
        return false;
    if (signal_pending()) {
        if (!call.copied)
            call.fail(call.dont_wait ? -EAGAIN : -ERESTARTSYS);
        return false;
    }
    read_point point = find_read_point(call);
    if (!point.buffer)
        return wait_for_data(call);
    if (point.fin) {
        ++call.position;
        if (!call.peek) {
            point.buffer->used = 1;
            sk.shutdown |= sock_shutdown::receive;
        }
        return false;
    }
    return copy_from(call, point);
}

} // namespace

void tcp_ack_after_read(sock& sk)
{
    if (sk.state != sock_state::close)
        tcp_send_ack_now(sk);
}

void tcp_release_read_buffers(sock& sk, int copied)
{
    tcp_control_block& tp = sk.tcp;
    for (;;) {
        skbuff* head = skb_peek(sk.receive_queue);
        if (!head || !head->used || head->users > 1)
            break;
        skb_unlink(*head);
        kfree_skb(*head);
    }
    if (copied <= 0)
        return;
    s32 left = static_cast<s32>(tp.window_sent_at + tp.rcv_window - tp.rcv_next);
    u32 cur = left > 0 ? static_cast<u32>(left) : 0;
    u32 fresh = tcp_select_window(sk);
    if (fresh && fresh >= 2 * cur && cur + tp.mss <= tp.window_clamp)
        tcp_ack_after_read(sk);
}

int tcp_readable(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    if (sk.debug)
        printk("<7>tcp_readable: %p - ", &sk);
    if (sk.receive_queue.empty()) {
        if (sk.debug)
            printk("<7>empty\n");
        return 0;
    }
    u32 count = tp.copied;
    u32 amount = 0;
    for (skbuff& buffer : sk.receive_queue.buffers) {
        tcp_segment_info& info = tcp_segment(buffer);
        if (seq_before(count, info.seq))
            break;
        const tcp_header& header = tcp_header_of(buffer);
        u32 end = info.seq + buffer.len;
        if (!seq_before(end, count)) {
            amount += end - count;
            count = (header.flags & tcp_flag::syn) ? end + 1 : end;
        }
        if ((header.flags & tcp_flag::urg) && amount)
            --amount;
    }
    if (sk.debug)
        printk("<7>got %lu bytes.\n", static_cast<unsigned long>(amount));
    return static_cast<int>(amount);
}

int tcp_receive_user_data(sock& sk, msghdr& message, int length, bool dont_wait, unsigned flags,
                          int* address_length)
{
    tcp_control_block& tp = sk.tcp;
    if (sk.err)
        return -sock_error(sk);
    if (sk.state == sock_state::listen)
        return -ENOTCONN;
    if (flags & MSG_OOB)
        return tcp_receive_urgent(sk, message, length, flags, address_length);

    bool peek = flags & MSG_PEEK;
    u32 peek_position = tp.copied;
    read_call call{.sk = sk,
                   .position = peek ? peek_position : tp.copied,
                   .vector = pointer_to<iovec>(message.iov),
                   .length = length,
                   .target = (flags & MSG_WAITALL) ? length : 1,
                   .peek = peek,
                   .dont_wait = dont_wait};

    waiter queued{*sk.sleep};
    lock_sock(sk);
    while (call.length > 0)
        if (!read_step(call))
            break;

    if (call.copied > 0)
        fill_name(sk, message, address_length);
    else if (address_length)
        *address_length = tp.family_ops->address_len;
    tcp_release_read_buffers(sk, call.copied);
    release_sock(sk);
    return call.failed ? call.result : call.copied;
}
