// Receiving datagrams: the wait for the next buffer of a sock, and the poll answer.
//
// Bottom halves fill the receive queue, so buffers are taken, and peeked ones referenced, with
// interrupts masked. A reader sleeps on the sock's `sleep` queue, which every arrival wakes.

#include "network/datagram.h"
#include "core/scheduler.h"
#include "cpu_board/user_access.h"
#include "network/iovec.h"
#include "network/sock_helpers.h"
#include "vfs/poll.h"

namespace {

bool is_connection_based(const sock& sk)
{
    return sk.type == SOCK_STREAM || sk.type == SOCK_SEQPACKET;
}

// 0 when there may be something to take now; else why not, with `error` set for a null result.
int wait_for_packet(sock& sk, bool dont_wait)
{
    while (sk.receive_queue.empty()) {
        if (int pending = sock_error(sk))
            return -pending;
        if (sk.shutdown & sock_shutdown::receive)
            return 1;
        if (is_connection_based(sk) && sk.state != sock_state::established)
            return -ENOTCONN;
        if (signal_pending())
            return -ERESTARTSYS;
        if (dont_wait || !sk.sleep)
            return -EAGAIN;

        waiter queued{*sk.sleep};
        set_current_state(task_state::interruptible);
        if (sk.receive_queue.empty())
            schedule();
        set_current_state(task_state::running);
    }
    return 0;
}

skbuff* take_first(sock& sk, unsigned flags)
{
    if (!(flags & MSG_PEEK))
        return skb_dequeue(sk.receive_queue);
    brief_interrupt_guard masked;
    skbuff* buffer = skb_peek(sk.receive_queue);
    if (buffer)
        take_reference(*buffer);
    return buffer;
}

} // namespace

skbuff* skb_recv_datagram(sock& sk, unsigned flags, bool dont_wait, int& error)
{
    if (int pending = sock_error(sk)) {
        error = -pending;
        return nullptr;
    }
    for (;;) {
        int reason = wait_for_packet(sk, dont_wait);
        if (reason) {
            error = reason < 0 ? reason : 0;
            return nullptr;
        }
        // Another reader may have come first.
        if (skbuff* buffer = take_first(sk, flags)) {
            error = 0;
            return buffer;
        }
    }
}

void skb_free_datagram(sock&, skbuff& buffer)
{
    kfree_skb(buffer);
}

int skb_copy_datagram(const skbuff& buffer, u32 offset, user_ptr<void> to, u32 size)
{
    return user_copy_out(to, buffer.transport_header + offset, size) ? -EFAULT : 0;
}

int skb_copy_datagram_iovec(const skbuff& buffer, u32 offset, iovec* vector, u32 size)
{
    return memcpy_toiovec(vector, buffer.transport_header + offset, size);
}

unsigned datagram_poll(open_file& file, socket& owner, poll_wait_table* table)
{
    sock& sk = *owner.sock;
    if (sk.sleep)
        poll_wait(file, *sk.sleep, table);

    unsigned mask = 0;
    if (sk.err || !sk.error_queue.empty())
        mask |= POLLERR;
    if (sk.shutdown & sock_shutdown::receive)
        mask |= POLLHUP;
    if (!sk.receive_queue.empty())
        mask |= POLLIN | POLLRDNORM;
    if (is_connection_based(sk)) {
        if (sk.state == sock_state::close)
            mask |= POLLHUP;
        if (sk.state == sock_state::syn_sent)
            return mask;
    }
    if (!(sk.shutdown & sock_shutdown::send) && sk.snd_buf - sk.snd_charged >= SOCK_MIN_WRITE_SPACE)
        mask |= POLLOUT | POLLWRBAND;
    else
        owner.flags |= socket_flag::no_space;
    return mask;
}
