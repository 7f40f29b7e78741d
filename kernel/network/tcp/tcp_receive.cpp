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
    if (message.name) {
        sk.tcp.family_ops->fill_peer_address(sk, *pointer_to<socket_address>(message.name));
    }
    if (address_length)
        *address_length = sk.tcp.family_ops->address_len;
}

int tcp_receive_urgent(sock& sk, bool dont_wait, msghdr& message, int length, unsigned flags,
                       int* address_length)
{
    (void)dont_wait;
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
        return tcp_receive_urgent(sk, dont_wait, message, length, flags, address_length);

    bool peek = flags & MSG_PEEK;
    u32 peek_position = tp.copied;
    u32& position = peek ? peek_position : tp.copied;
    int target = (flags & MSG_WAITALL) ? length : 1;
    int copied = 0;
    int result = 0;
    bool failed = false;
    auto* vector = pointer_to<iovec>(message.iov);

    waiter queued{*sk.sleep};
    lock_sock(sk);
    while (length > 0) {
        if (copied && urgent_pending(tp) && tp.urgent_seq == position)
            break;
        if (signal_pending()) {
            if (!copied) {
                result = dont_wait ? -EAGAIN : -ERESTARTSYS;
                failed = true;
            }
            break;
        }

        skbuff* found = nullptr;
        u32 offset = 0;
        bool fin = false;
        for (skbuff& buffer : sk.receive_queue.buffers) {
            tcp_segment_info& info = tcp_segment(buffer);
            if (seq_before(position, info.seq)) {
                printk("<6>recvmsg bug: copied %X seq %X\n", position, info.seq);
                break;
            }
            const tcp_header& header = tcp_header_of(buffer);
            offset = position - info.seq - ((header.flags & tcp_flag::syn) ? 1 : 0);
            if (offset < buffer.len) {
                found = &buffer;
                break;
            }
            if (header.flags & tcp_flag::fin) {
                found = &buffer;
                fin = true;
                break;
            }
            if (!peek)
                buffer.used = 1;
        }

        if (!found) {
            if (copied >= target)
                break;
            // Bytes already taken are returned; an error stays pending for the next call.
            if (sk.err && !peek) {
                if (!copied) {
                    result = -sock_error(sk);
                    failed = true;
                }
                break;
            }
            if (sk.shutdown & sock_shutdown::receive) {
                sk.done = 1;
                break;
            }
            if (sk.state == sock_state::close) {
                if (!sk.done) {
                    sk.done = 1;
                } else if (!copied) {
                    result = -ENOTCONN;
                    failed = true;
                }
                break;
            }
            if (dont_wait) {
                if (!copied) {
                    result = -EAGAIN;
                    failed = true;
                }
                break;
            }
            tcp_release_read_buffers(sk, copied);
            release_sock(sk);
            if (sk.socket)
                sk.socket->flags |= socket_flag::reader_waits;
            set_current_state(task_state::interruptible);
            if (position == tp.rcv_next && !sk.err && !(sk.shutdown & sock_shutdown::receive) &&
                sk.state != sock_state::close && !signal_pending())
                schedule();
            set_current_state(task_state::running);
            if (sk.socket)
                sk.socket->flags &= ~socket_flag::reader_waits;
            lock_sock(sk);
            continue;
        }

        if (fin) {
            ++position;
            if (!peek) {
                found->used = 1;
                sk.shutdown |= sock_shutdown::receive;
            }
            break;
        }

        take_reference(*found);
        u32 n = std::min<u32>(found->len - offset, static_cast<u32>(length));
        if (urgent_pending(tp)) {
            u32 urgent = tp.urgent_seq - position;
            if (urgent < n) {
                if (urgent == 0 && !sk.urg_inline) {
                    ++position;
                    ++offset;
                    --n;
                } else if (urgent > 0) {
                    n = urgent;
                }
            }
        }
        position += n;
        if (memcpy_toiovec(vector, found->data + offset, n)) {
            kfree_skb(*found);
            result = -EFAULT;
            failed = true;
            break;
        }
        copied += static_cast<int>(n);
        length -= static_cast<int>(n);
        if (tp.urgent_data && seq_after(tp.copied, tp.urgent_seq))
            tp.urgent_data = 0;
        bool rest = offset + n < found->len;
        if (!rest && !peek) {
            found->used = 1;
            if (tcp_header_of(*found).flags & tcp_flag::fin) {
                ++position;
                sk.shutdown |= sock_shutdown::receive;
                kfree_skb(*found);
                break;
            }
        }
        kfree_skb(*found);
    }

    if (copied > 0)
        fill_name(sk, message, address_length);
    else if (address_length)
        *address_length = tp.family_ops->address_len;
    tcp_release_read_buffers(sk, copied);
    release_sock(sk);
    return failed ? result : copied;
}
