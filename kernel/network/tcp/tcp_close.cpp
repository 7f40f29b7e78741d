// Ending and taking connections from a task: close with its linger, shutdown of the sending side,
// the requests a closing listener drops, and accept.
//
// Runs under the user lock; close and accept may sleep with the lock released.

#include "abi/fcntl.h"
#include "core/scheduler.h"
#include "tcp_private.h"

namespace {

// Moves a sock through the closing states and hands finished connections from a listener to
// accept. One table gives both the next state and whether a FIN must follow; close and shutdown
// share it, so the state is already changed when the FIN is built. A listener's requests wait in a
// linked queue, where a request is ready once its child has left the handshake. Accept unlinks one
// ready request, while closing the listener drops them all and closes their children through the
// same close routine. The user lock guards state and queue, and is dropped around each sleep.
constexpr u8 CLOSE_SENDS_FIN = 0x80;
constexpr u8 CLOSE_STATE_MASK = 0x0f;

// The next state on close, indexed by the present one, with the bit that asks for a FIN.
constexpr u8 tcp_close_table[16] = {
    sock_state::close,                       // 0
    sock_state::fin_wait1 | CLOSE_SENDS_FIN, // ESTABLISHED
    sock_state::close,                       // SYN_SENT
    sock_state::fin_wait1 | CLOSE_SENDS_FIN, // SYN_RECV
    sock_state::fin_wait1,                   // FIN_WAIT1
    sock_state::fin_wait2,                   // FIN_WAIT2
    sock_state::close,                       // TIME_WAIT
    sock_state::close,                       // CLOSE
    sock_state::last_ack | CLOSE_SENDS_FIN,  // CLOSE_WAIT
    sock_state::last_ack,                    // LAST_ACK
    sock_state::close,                       // LISTEN
    sock_state::closing,                     // CLOSING
    0,
    0,
    0,
    0,
};

// These are the states in which the FIN sent by this side may still be unacknowledged, so linger
// waits only here. FIN_WAIT2 is absent because that acknowledgement has arrived.
bool lingering_state(const sock& sk)
{
    return state_bit(sk.state) & (state_bit(sock_state::fin_wait1) |
                                  state_bit(sock_state::last_ack) | state_bit(sock_state::closing));
}

// Called with the lock held, and returns with it held. The result is null only when a signal ended
// the wait.
open_request* tcp_wait_for_connection(sock& sk, open_request**& link)
{
    open_request* request = nullptr;
    waiter queued{*sk.sleep};
    do {
        // The state is set before the lock is released, so a wake-up that arrives between the
        // release and schedule() makes the task runnable again instead of being lost.
        set_current_state(task_state::interruptible | task_state::exclusive);
        release_sock(sk);
        schedule();
        set_current_state(task_state::running);
        lock_sock(sk);
        // The search starts afresh after each sleep, since the queue may have changed while the
        // lock was free and an old link could point into a request that is gone.
        request = tcp_find_ready_request(sk.tcp, link);
    } while (!request && !signal_pending());
    return request;
}

} // namespace

// Returns nonzero when the caller must send a FIN. From ESTABLISHED the state becomes FIN_WAIT1
// and a FIN is due; from SYN_SENT the sock is closed and none is.
int tcp_close_transition(sock& sk, bool orphaned)
{
    u8 entry = tcp_close_table[sk.state & CLOSE_STATE_MASK];
    u8 state = entry & CLOSE_STATE_MASK;
    if (state == sock_state::close) {
        tcp_set_closed(sk);
    } else {
        tcp_set_state(sk, state);
        // With no task left to close it, a sock in FIN_WAIT2 could wait for the peer's FIN without
        // end, so a timer bounds the wait.
        if (orphaned && state == sock_state::fin_wait2 && !sk.timer.pending())
            tcp_arm_sock_timer(sk, tcp_sock_timer::close, static_cast<u32>(sysctl_tcp_fin_timeout));
    }
    return entry & CLOSE_SENDS_FIN;
}

// On success link addresses the pointer that leads to the request, the queue head or the previous
// next field, so the caller can unlink it without a second walk. A child in CLOSE_WAIT also counts
// as ready: the peer has finished, but its data can still be accepted and read.
open_request* tcp_find_ready_request(tcp_control_block& block, open_request**& link)
{
    for (link = &block.request_queue; *link; link = &(*link)->next) {
        sock* child = (*link)->child;
        if (child && child->state != sock_state::syn_sent && child->state != sock_state::syn_recv)
            return *link;
    }
    return nullptr;
}

void tcp_drop_pending_requests(sock& listener)
{
    tcp_control_block& tp = listener.tcp;
    while (open_request* request = tp.request_queue) {
        tp.request_queue = request->next;
        if (request->child) {
            // A linger of 0 keeps this from sleeping for the child's FIN to be acknowledged.
            tcp_close_sock(*request->child, 0);
            --listener.ack_backlog;
        } else {
            // Only requests without a child are counted by the SYN-ACK task.
            tcp_slow_count_add(tcp_slow::synack, -1);
            --tp.request_count;
        }
        request->ops->release(*request);
        tcp_request_cache.destroy(request);
    }
    // The queue is empty now, so the tail must point at the head again; otherwise it would still
    // refer to a destroyed request.
    tp.request_queue_tail = &tp.request_queue;
}

void tcp_close_sock(sock& sk, long linger)
{
    lock_sock(sk);
    if (sk.state == sock_state::listen) {
        tcp_set_closed(sk);
        tcp_drop_pending_requests(sk);
        release_sock(sk);
        sk.dead = 1;
        return;
    }
    sk.shutdown = sock_shutdown::receive | sock_shutdown::send;
    if (!sk.dead && sk.state_change)
        sk.state_change(sk);

    u32 unread = 0;
    while (skbuff* buffer = skb_dequeue(sk.receive_queue)) {
        if (!buffer->used) {
            // A FIN takes one sequence number but carries no data, so it is taken off and does not
            // count as unread.
            u32 space = segment_length(*buffer);
            if (tcp_header_of(*buffer).flags & tcp_flag::fin)
                --space;
            unread += space;
        }
        kfree_skb(*buffer);
    }

    // Data that the task never read is lost, and a reset tells the peer so, where a FIN would
    // suggest that all had been received. The state is then closed, so the linger loop below does
    // not wait.
    if (unread) {
        tcp_set_closed(sk);
        tcp_send_reset_now(sk);
    } else if (tcp_close_transition(sk, true)) {
        tcp_send_fin_segment(sk);
    }

    if (linger > 0 && sk.sleep) {
        long left = linger;
        waiter queued{*sk.sleep};
        while (lingering_state(sk) && left > 0 && !signal_pending()) {
            set_current_state(task_state::interruptible);
            release_sock(sk);
            left = schedule_timeout(left);
            lock_sock(sk);
        }
        set_current_state(task_state::running);
    }

    // Checked again because the acknowledgement of the FIN may have arrived during the linger
    // wait, moving the sock to FIN_WAIT2 after the transition above had run.
    if (sk.state == sock_state::fin_wait2 && !sk.timer.pending())
        tcp_arm_sock_timer(sk, tcp_sock_timer::close, static_cast<u32>(sysctl_tcp_fin_timeout));
    sk.dead = 1;
    release_sock(sk);
}

void tcp_shutdown_send(sock& sk, int how)
{
    if (!(how & sock_shutdown::send))
        return;
    // States outside this set have already sent their FIN or have no connection, so a second
    // shutdown does nothing.
    constexpr u32 shuttable = state_bit(sock_state::established) | state_bit(sock_state::syn_sent) |
                              state_bit(sock_state::syn_recv) | state_bit(sock_state::close_wait);
    lock_sock(sk);
    if ((state_bit(sk.state) & shuttable) && tcp_close_transition(sk, false))
        tcp_send_fin_segment(sk);
    release_sock(sk);
}

// A null result leaves the reason as a positive error number in sk.err. On success the request is
// destroyed and its child passes to the caller.
sock* tcp_accept_connection(sock& sk, unsigned file_flags)
{
    lock_sock(sk);
    if (sk.state != sock_state::listen) {
        sk.err = EINVAL;
        release_sock(sk);
        return nullptr;
    }
    open_request** link = nullptr;
    open_request* request = tcp_find_ready_request(sk.tcp, link);
    if (!request) {
        if (file_flags & O_NONBLOCK) {
            sk.err = EAGAIN;
            release_sock(sk);
            return nullptr;
        }
        request = tcp_wait_for_connection(sk, link);
        if (!request) {
            sk.err = ERESTARTSYS;
            release_sock(sk);
            return nullptr;
        }
    }
    tcp_unlink_request(sk.tcp, *request, link);
    sock* child = request->child;
    request->ops->release(*request);
    tcp_request_cache.destroy(request);
    --sk.ack_backlog;
    release_sock(sk);
    return child;
}
