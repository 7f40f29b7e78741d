// The three timers of a connection: retransmission, delayed acknowledgement and the zero-window
// probe, with the limits after which an unanswered connection is given up.
//
// The handlers run in the timer bottom half. They never work on a sock whose user lock is held:
// they come back a little later instead.

#include "tcp_private.h"

namespace {

constexpr u32 LOCKED_RETRANSMIT_RETRY = 5; // ticks
constexpr u32 LOCKED_PROBE_RETRY = 20;
constexpr u32 LOCKED_ACK_RETRY = 10;
constexpr u32 ROUTE_DOUBT_PERIOD = 8; // retransmissions between questions to the route

void tcp_retransmit_timeout(void* data);
void tcp_delayed_ack_timeout(void* data);
void tcp_probe_timeout(void* data);

bool closing_send_side(const sock& sk)
{
    return state_bit(sk.state) &
           (state_bit(sock_state::fin_wait1) | state_bit(sock_state::fin_wait2) |
            state_bit(sock_state::closing));
}

void give_up(sock& sk)
{
    sk.err = sk.err_soft ? sk.err_soft : ETIMEDOUT;
    if (sk.error_report)
        sk.error_report(sk);
}

// 1 to go on, 0 when the connection was given up.
int tcp_retransmit_limits(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    bool doubt = sk.state == sock_state::established
                     ? tp.retransmits && tp.retransmits % ROUTE_DOUBT_PERIOD == 0
                     : tp.retransmits > sysctl_tcp_retries1;
    if (doubt && sk.dst_cache && sk.dst_cache->ops && sk.dst_cache->ops->negative_advice)
        sk.dst_cache = sk.dst_cache->ops->negative_advice(*sk.dst_cache);
    if (tp.retransmits > sysctl_tcp_syn_retries && sk.state == sock_state::syn_sent) {
        tcp_write_error(sk, true);
        return 0;
    }
    if (tp.retransmits > sysctl_tcp_retries2) {
        tcp_write_error(sk, false);
        return 0;
    }
    return 1;
}

void tcp_retransmit_timeout(void* data)
{
    sock& sk = *static_cast<sock*>(data);
    tcp_control_block& tp = sk.tcp;
    // A closed connection sends nothing more, whatever is left on its queue.
    if (sk.detached || sk.state == sock_state::close) {
        del_timer(tp.retransmit_timer);
        return;
    }
    if (sk.lock_owned) {
        mod_timer(tp.retransmit_timer, jiffies + LOCKED_RETRANSMIT_RETRY);
        return;
    }
    del_timer(tp.ack_timer);
    if (tp.use_sack) {
        for (skbuff& buffer : sk.write_queue.buffers) {
            if (&buffer == tp.unsent_head)
                break;
            tcp_segment(buffer).sacked &= ~(tcp_sacked::acknowledged | tcp_sacked::retransmitted);
        }
    }
    tp.resend_next = nullptr;
    tp.resend_done = 0;
    tp.fack_count = 0;
    tp.retrans_out = 0;
    if (tp.retransmits == 0) {
        u32 window_segments = tp.snd_window / (tp.mss ? tp.mss : 1);
        tp.ssthresh = std::max<u32>(std::min(tp.cwnd, window_segments) / 2, 2);
        tp.cwnd_count = 0;
        tp.cwnd = 1;
    }
    ++tp.retransmits;
    tp.dup_acks = 0;
    tp.recovery_point = tp.snd_next;
    skbuff* oldest = skb_peek(sk.write_queue);
    if (oldest && oldest != tp.unsent_head)
        tcp_resend_segment(sk, *oldest);
    ++tp.backoff;
    tp.rto = std::min(2 * tp.rto, TCP_RTO_MAX);
    tcp_reset_xmit_timer(sk, tcp_timer::retransmit, tp.rto);
    tcp_retransmit_limits(sk);
}

void tcp_delayed_ack_timeout(void* data)
{
    sock& sk = *static_cast<sock*>(data);
    if (sk.detached || !sk.tcp.acks_pending || sk.state == sock_state::close)
        return;
    if (sk.lock_owned) {
        tcp_schedule_ack(sk.tcp, LOCKED_ACK_RETRY);
        return;
    }
    tcp_send_ack_now(sk);
}

void tcp_probe_timeout(void* data)
{
    sock& sk = *static_cast<sock*>(data);
    tcp_control_block& tp = sk.tcp;
    if (sk.detached)
        return;
    if (sk.lock_owned) {
        mod_timer(tp.probe_timer, jiffies + LOCKED_PROBE_RETRY);
        return;
    }
    // Probing is for data that waits on a closed window; with none left it ends.
    if (!tp.unsent_head) {
        tp.pending = tcp_probe::none;
        tp.probes_sent = 0;
        return;
    }
    if (tp.probes_sent <= static_cast<u32>(sysctl_tcp_retries2)) {
        tcp_send_zero_window_probe(sk);
        return;
    }
    give_up(sk);
    if (closing_send_side(sk))
        tcp_enter_time_wait(sk);
    else
        tcp_set_closed(sk);
}

void bind_timer(timer_entry& timer, void (*function)(void*), sock& sk)
{
    timer.link = {};
    timer.function = function;
    timer.data = &sk;
}

} // namespace

void tcp_init_timers(sock& sk)
{
    bind_timer(sk.tcp.retransmit_timer, tcp_retransmit_timeout, sk);
    bind_timer(sk.tcp.ack_timer, tcp_delayed_ack_timeout, sk);
    bind_timer(sk.tcp.probe_timer, tcp_probe_timeout, sk);
}

void tcp_stop_timers(sock& sk)
{
    del_timer(sk.tcp.retransmit_timer);
    del_timer(sk.tcp.ack_timer);
    del_timer(sk.tcp.probe_timer);
}

void tcp_reset_xmit_timer(sock& sk, int selector, u32 ticks)
{
    tcp_control_block& tp = sk.tcp;
    switch (selector) {
    case tcp_timer::retransmit:
        del_timer(tp.probe_timer);
        mod_timer(tp.retransmit_timer, jiffies + ticks);
        break;
    case tcp_timer::delayed_ack:
        mod_timer(tp.ack_timer, jiffies + ticks);
        break;
    case tcp_timer::probe:
        mod_timer(tp.probe_timer, jiffies + ticks);
        break;
    case tcp_timer::write:
        printk("<7>bug: tcp_reset_xmit_timer TIME_WRITE\n");
        break;
    default:
        printk("<7>bug: unknown timer value\n");
        break;
    }
}

void tcp_clear_xmit_timer(sock& sk, int selector)
{
    tcp_control_block& tp = sk.tcp;
    switch (selector) {
    case tcp_timer::retransmit:
        del_timer(tp.retransmit_timer);
        break;
    case tcp_timer::delayed_ack:
        del_timer(tp.ack_timer);
        break;
    case tcp_timer::probe:
        del_timer(tp.probe_timer);
        break;
    default:
        break;
    }
}

int tcp_write_error(sock& sk, bool forced)
{
    give_up(sk);
    tcp_stop_timers(sk);
    if (!forced && closing_send_side(sk)) {
        tcp_enter_time_wait(sk);
        return 1;
    }
    tcp_set_closed(sk);
    return 0;
}
