// Retransmission: one segment again, the recovery pass over the queue after a timeout, the pass
// over the holes that SACK reported, and the resend after the path MTU fell.
//
// From the bottom half and the timers, never while a task holds the user lock.

#include "tcp_private.h"

int tcp_resend_segment(sock& sk, skbuff& buffer)
{
    tcp_control_block& tp = sk.tcp;
    u32 mss = tcp_current_mss(sk);
    if (buffer.len > mss) {
        if (tcp_split_segment(sk, buffer, mss) < 0)
            return 1;
        ++tp.packets_out;
    }
    tcp_segment_info& info = tcp_segment(buffer);
    skbuff* next = sk.write_queue.buffers.after(buffer);
    if (!(info.flags & tcp_flag::syn) && buffer.len < mss / 2 && next && next != tp.unsent_head &&
        sysctl_tcp_retrans_collapse)
        tcp_merge_next_segment(sk, buffer, mss);
    if (tp.family_ops->rebuild_header(sk))
        return 1;
    if ((info.flags & tcp_flag::fin) && buffer.len && info.end_seq == tp.snd_unacked + 1) {
        info.seq = tp.snd_unacked;
        skb_trim(buffer, 0);
        buffer.csum = 0;
    }
    info.sacked |= tcp_sacked::retransmitted;
    ++tp.retrans_out;
    info.when = jiffies;
    skbuff* copy =
        skb_cloned(buffer) ? skb_copy(buffer, ALLOC_ATOMIC) : skb_clone(buffer, ALLOC_ATOMIC);
    if (copy)
        tcp_send_segment(sk, *copy);
    ++sk.prot->retransmits;
    tcp_count(tcp_counters.RetransSegs);
    return 0;
}

void tcp_resend_queue(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    skbuff* at = tp.resend_next;
    if (!at) {
        if (tp.resend_done)
            return;
        at = skb_peek(sk.write_queue);
    }
    while (at && at != tp.unsent_head) {
        skbuff* next = sk.write_queue.buffers.after(*at);
        bool sent = false;
        if (!(tcp_segment(*at).sacked & tcp_sacked::acknowledged)) {
            if (tcp_resend_segment(sk, *at))
                break;
            sent = true;
            next = sk.write_queue.buffers.after(*at);
        }
        tp.resend_next = next;
        if (!next || next == tp.unsent_head) {
            tp.resend_next = nullptr;
            tp.resend_done = 1;
            return;
        }
        if (sent && tp.retrans_out >= tp.cwnd)
            return;
        at = next;
    }
    if (at == tp.unsent_head || !at) {
        tp.resend_next = nullptr;
        tp.resend_done = 1;
    }
}

void tcp_resend_unsacked(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    u32 looked = 0;
    for (skbuff* at = skb_peek(sk.write_queue); at && at != tp.unsent_head;) {
        if (looked++ >= tp.fack_count)
            break;
        skbuff* next = sk.write_queue.buffers.after(*at);
        if (!(tcp_segment(*at).sacked & (tcp_sacked::acknowledged | tcp_sacked::retransmitted))) {
            if (tcp_resend_segment(sk, *at))
                break;
            next = sk.write_queue.buffers.after(*at);
            if (tcp_in_flight(tp) >= tp.cwnd)
                break;
        }
        at = next;
    }
}

void tcp_resend_oversized(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    u32 mss = tcp_current_mss(sk);
    tp.dup_acks = 0;
    tp.resend_next = nullptr;
    tp.recovery_point = tp.snd_next;
    // What followed the previous segment before it was handled: anything else was split off it.
    // The first segment has no previous one, and the last had nothing after it.
    bool first = true;
    skbuff* expected = nullptr;
    for (skbuff* at = skb_peek(sk.write_queue); at && at != tp.unsent_head;) {
        bool split_off = !first && at != expected;
        first = false;
        expected = sk.write_queue.buffers.after(*at);
        if ((at->len > mss || split_off) && tcp_resend_segment(sk, *at))
            break;
        at = sk.write_queue.buffers.after(*at);
    }
}
