// What an acknowledgement does to the sender: the window update, the segments it frees, the
// round-trip estimate and timeout, slow start and congestion avoidance, fast retransmit with its
// recovery, the end of window probing, and the segments the peer's SACK blocks cover.
//
// Runs in the network bottom half, or from the backlog.

#include "core/printk.h"
#include "network/neighbour.h"
#include "tcp_private.h"

namespace {

namespace ack_flag {
// Applies the acknowledgement in an incoming segment to the sending side of a connection.
// `tcp_process_ack` drives the work: it turns away an ACK outside the range in flight, updates the
// window, frees the covered segments, and passes flags describing the outcome to the congestion,
// round-trip and timer steps. Their order matters, since later steps clear counters that earlier
// ones read, and `snd_unacked` moves last so that recovery can still see whether the ACK advanced.
// `tcp_mark_sacked` maintains `fack_count`, which steers recovery towards segments SACK has not
// covered.
constexpr int data = 0x1;
constexpr int window = 0x2;
constexpr int acked = 0x4;
constexpr int retransmit_acked = 0x8;
} // namespace ack_flag

constexpr u32 DUPLICATE_THRESHOLD = 3;

void estimate(tcp_control_block& tp, u32 sample)
{
    // `srtt` holds eight times the smoothed time and `rttvar` four times the mean deviation, so
    // the gains of 1/8 and 1/4 need no fractions. With srtt 800, rttvar 40 and a sample of 120, m
    // is 20, srtt becomes 820 and rttvar 40 + 20 - 10 = 50.
    if (tp.srtt) {
        s32 m = static_cast<s32>(sample) - static_cast<s32>(tp.srtt / 8);
        tp.srtt += m;
        tp.rttvar += static_cast<u32>(m < 0 ? -m : m) - tp.rttvar / 4;
    } else {
        // A zero `srtt` means no sample yet, which is why callers raise a sample of 0 to 1.
        tp.srtt = 8 * sample;
        tp.rttvar = 4 * sample;
    }
}

u32 computed_rto(const tcp_control_block& tp)
{
    // A small congestion window gets extra margin. With srtt 800 and rttvar 40, r is 140: cwnd 1
    // gives 140 + 35 + 140 = 315, cwnd 3 gives 140 + 35 + 35 = 210. The mask keeps the shift below
    // 32, beyond which it is undefined.
    u32 r = tp.srtt / 8 + tp.rttvar;
    return r + r / 4 + (r >> ((tp.cwnd - 1) & 31));
}

u32 clamped(u32 rto)
{
    return std::clamp(rto, TCP_RTO_MIN, TCP_RTO_MAX);
}

void tcp_rtt_from_timestamp(tcp_control_block& tp, int flags)
{
    if (!(flags & ack_flag::acked))
        return;
    // The peer echoes the time stamp of the sending it answers, so the sample holds for
    // retransmitted segments too.
    u32 sample = jiffies - tp.peer_tsecr;
    estimate(tp, sample ? sample : 1);
    if (tp.retransmits == 0) {
        tp.rto = clamped(computed_rto(tp));
    } else if (tp.packets_out) {
        // Resent data is still out, so the backoff stays in force on top of the new estimate.
        tp.rto = clamped(tcp_backed_off(computed_rto(tp), tp.backoff));
    } else {
        tp.retransmits = 0;
        tp.fack_count = 0;
        tp.retrans_out = 0;
        tp.backoff = 0;
        tp.rto = clamped(computed_rto(tp));
    }
}

void tcp_ack_window_probe(sock& sk, u32 ack)
{
    tcp_control_block& tp = sk.tcp;
    tp.probes_sent = 0;
    // Probing ends only when the first unsent segment fits whole: with ack 3000 and an `end_seq`
    // of 5000, the window must be at least 2000.
    if (tp.unsent_head && !seq_after(tcp_segment(*tp.unsent_head).end_seq, ack + tp.snd_window)) {
        tp.backoff = 0;
        tp.pending = tcp_probe::none;
        del_timer(tp.probe_timer);
        return;
    }
    tcp_reset_xmit_timer(sk, tcp_timer::probe, tcp_backed_off(tp.rto, tp.backoff));
}

int tcp_clean_retransmit_queue(sock& sk, u32 ack, u32& seq, u32& rtt)
{
    tcp_control_block& tp = sk.tcp;
    int flags = 0;
    if (tp.resend_next && !seq_before(ack, tcp_segment(*tp.resend_next).end_seq))
        tp.resend_next = nullptr;
    while (skbuff* head = skb_peek(sk.write_queue)) {
        if (head == tp.unsent_head)
            break;
        tcp_segment_info& info = tcp_segment(*head);
        // A segment acknowledged only in part stays queued whole.
        if (seq_after(info.end_seq, ack))
            break;
        bool resent = info.sacked & tcp_sacked::retransmitted;
        if (resent && tp.retrans_out)
            --tp.retrans_out;
        // A SYN sets no flag, so its acknowledgement neither opens the congestion window nor gives
        // a round-trip sample.
        if (info.flags & tcp_flag::syn) {
            tp.resend_next = nullptr;
        } else {
            flags |= ack_flag::acked | (resent ? ack_flag::retransmit_acked : 0);
            if (tp.fack_count)
                --tp.fack_count;
        }
        if (tp.packets_out)
            --tp.packets_out;
        seq = info.seq;
        // Overwritten on every pass, so the caller is left with the time since the last freed
        // segment was sent.
        rtt = jiffies - info.when;
        // The resend position must not go on pointing at a buffer that is about to be freed.
        if (tp.resend_next == head)
            tp.resend_next = nullptr;
        skb_unlink(*head);
        kfree_skb(*head);
    }
    return flags;
}

void enter_recovery(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    // With cwnd 10, a peer window of 8760 and an mss of 1460, six segments fit, so the threshold
    // is 3 and cwnd becomes 6. The three added stand for the segments whose duplicates were
    // already counted.
    u32 window_segments = tp.snd_window / (tp.mss ? tp.mss : 1);
    tp.ssthresh = std::max<u32>(std::min(tp.cwnd, window_segments) / 2, 2);
    tp.cwnd = tp.ssthresh + DUPLICATE_THRESHOLD;
    // Recovery lasts until everything sent so far is acknowledged; 0 means that none is under way.
    tp.recovery_point = tp.snd_next;
}

void resend_oldest(sock& sk)
{
    skbuff* oldest = skb_peek(sk.write_queue);
    if (oldest && oldest != sk.tcp.unsent_head)
        tcp_resend_segment(sk, *oldest);
    tcp_reset_xmit_timer(sk, tcp_timer::retransmit, sk.tcp.rto);
}

void tcp_fast_retransmit_check(sock& sk, u32 ack, int n)
{
    tcp_control_block& tp = sk.tcp;
    u32 forward = tp.fack_count;
    bool in_recovery = tp.recovery_point && !seq_after(ack, tp.recovery_point);
    if (ack == tp.snd_unacked && tp.packets_out && n == 0) {
        ++tp.dup_acks;
        if (!in_recovery) {
            // Loss is assumed when SACK reaches past the third segment or at exactly the third
            // duplicate ACK. Fewer duplicates may come from mere reordering. Inside recovery this
            // is skipped, so one window of losses halves the rate once.
            if (forward > DUPLICATE_THRESHOLD || tp.dup_acks == DUPLICATE_THRESHOLD) {
                enter_recovery(sk);
                if (forward)
                    tcp_resend_unsacked(sk);
                else
                    resend_oldest(sk);
                tcp_reset_xmit_timer(sk, tcp_timer::retransmit, tp.rto);
            }
        } else if (tp.dup_acks > DUPLICATE_THRESHOLD) {
            // Without SACK, each further duplicate tells that one more segment has left the
            // network, so one more may enter it.
            if (forward)
                tcp_resend_unsacked(sk);
            else
                ++tp.cwnd;
        }
        return;
    }
    if (!tp.recovery_point)
        return;
    if (!seq_before(ack, tp.recovery_point) || (n & ack_flag::data)) {
        // Takes back the growth that the duplicates gave the window during recovery.
        if (tp.dup_acks > DUPLICATE_THRESHOLD)
            tp.cwnd = tp.ssthresh;
        tp.dup_acks = 0;
        if (!seq_before(ack, tp.recovery_point)) {
            tp.recovery_point = 0;
            tp.fack_count = 0;
        }
        return;
    }
    // The ACK advanced but stopped short of the recovery point, so another segment of the same
    // window is missing. It is resent without waiting for three new duplicates.
    if (tp.dup_acks >= DUPLICATE_THRESHOLD) {
        if (forward)
            tcp_resend_unsacked(sk);
        else if (ack != tp.snd_unacked && seq_before(ack, tp.recovery_point))
            resend_oldest(sk);
    }
}

// A segment newer than the last window update, or as new with a further ACK, updates the window.
int update_send_window(tcp_control_block& tp, const tcp_header& header, u32 seq, u32 ack)
{
    if (!seq_before(tp.snd_wl1, seq) && (tp.snd_wl1 != seq || seq_before(ack, tp.snd_wl2)))
        return 0;
    u32 window = static_cast<u32>(header.window.host()) << tp.snd_scale;
    // The same ACK with a window no larger is not an update. It returns 0 and can thus count as a
    // duplicate.
    if (ack == tp.snd_wl2 && window <= tp.snd_window)
        return 0;
    tp.snd_window = window;
    tp.snd_wl1 = seq;
    tp.snd_wl2 = ack;
    tp.max_window = std::max(tp.max_window, window);
    return ack_flag::window;
}

// Slow start below the threshold, then one segment a window.
void grow_congestion_window(tcp_control_block& tp, int flags)
{
    // Acknowledged resends open the window only while SACK information or a time-out is on record,
    // not during plain fast recovery.
    if (!(flags & ack_flag::acked) ||
        ((flags & ack_flag::retransmit_acked) && !tp.fack_count && !tp.retransmits))
        return;
    if (tp.cwnd <= tp.ssthresh) {
        // Doubles the window about once a round trip. Above the threshold, with cwnd 10, ten ACKs
        // are counted and the eleventh raises it to 11.
        ++tp.cwnd;
    } else if (tp.cwnd_count < tp.cwnd) {
        ++tp.cwnd_count;
    } else {
        ++tp.cwnd;
        tp.cwnd_count = 0;
    }
}

// A retransmitted segment gives no sample unless timestamps tell which sending was acknowledged.
void update_round_trip(tcp_control_block& tp, int flags, u32 rtt)
{
    if (tp.got_timestamp) {
        tcp_rtt_from_timestamp(tp, flags);
    } else if (tp.retransmits) {
        // No sample is taken after a time-out; the counters are cleared only once nothing is left
        // in flight.
        if (tp.packets_out == 0)
            tp.retransmits = tp.fack_count = tp.retrans_out = 0;
    } else if ((flags & ack_flag::acked) && !(flags & ack_flag::retransmit_acked)) {
        tp.backoff = 0;
        estimate(tp, rtt ? rtt : 1);
        tp.rto = clamped(computed_rto(tp));
    }
}

// The timer runs while segments are out: from the oldest one's sending, or afresh after a resend.
void rearm_retransmit_timer(sock& sk, int flags)
{
    tcp_control_block& tp = sk.tcp;
    if (!tp.packets_out) {
        tcp_clear_xmit_timer(sk, tcp_timer::retransmit);
        return;
    }
    if (!(flags & ack_flag::acked))
        return;
    if (tp.retransmits) {
        tcp_resend_queue(sk);
        tcp_reset_xmit_timer(sk, tcp_timer::retransmit, tp.rto);
    } else if (skbuff* oldest = skb_peek(sk.write_queue)) {
        // With an rto of 300 and the oldest segment sent 120 ticks ago, 180 remain. One already
        // overdue gets 1 tick, since the timer needs a positive delay.
        s32 left = static_cast<s32>(tp.rto) - static_cast<s32>(jiffies - tcp_segment(*oldest).when);
        tcp_reset_xmit_timer(sk, tcp_timer::retransmit, left > 0 ? static_cast<u32>(left) : 1);
    }
}

} // namespace

int tcp_process_ack(sock& sk, const tcp_header& header, u32 seq, u32 ack, u32 length)
{
    tcp_control_block& tp = sk.tcp;
    if (sk.detached)
        return 1;
    if (tp.pending == tcp_probe::keepalive) {
        // The peer answered: the keepalive probe is over, and a closed window may be probed.
        tp.probes_sent = 0;
        tp.pending = tcp_probe::none;
    }
    tp.last_rcv_time = jiffies;
    // Also catches an old ACK that was overtaken; the time of last receipt has been refreshed by
    // then.
    if (seq_after(ack, tp.snd_next) || seq_before(ack, tp.snd_unacked)) {
        if (sk.debug)
            printk("<7>Ack ignored %u %u\n", ack, tp.snd_next);
        return 0;
    }
    int flags = 0;
    // A difference means that the segment carries data, so it cannot count as a duplicate ACK.
    if (length != header.length()) {
        tcp_ack_delay_estimate(tp);
        flags = ack_flag::data;
    }
    flags |= update_send_window(tp, header, seq, ack);
    sk.err_soft = 0;
    // Comes after the window update, because the probe check compares against the new
    // `snd_window`.
    if (tp.pending == tcp_probe::zero_window)
        tcp_ack_window_probe(sk, ack);

    u32 last_seq = 0;
    u32 rtt = 0;
    flags |= tcp_clean_retransmit_queue(sk, ack, last_seq, rtt);

    grow_congestion_window(tp, flags);
    update_round_trip(tp, flags, rtt);
    rearm_retransmit_timer(sk, flags);

    int n = flags & (ack_flag::data | ack_flag::window);
    if ((ack == tp.snd_unacked && tp.packets_out && n == 0) || tp.recovery_point)
        tcp_fast_retransmit_check(sk, ack, n);
    else
        tp.dup_acks = 0;

    // An ACK that advances shows that our segments arrive, so the neighbour's entry counts as
    // confirmed.
    if ((ack != tp.snd_unacked || (n == 0 && !(header.flags & tcp_flag::fin))) && sk.dst_cache &&
        sk.dst_cache->neighbour)
        sk.dst_cache->neighbour->confirmed = jiffies;

    tp.snd_unacked = ack;
    return 1;
}

void tcp_mark_sacked(sock& sk, const u8* blocks, int count)
{
    tcp_control_block& tp = sk.tcp;
    for (int i = 0; i < count; ++i) {
        u32 start = load_unaligned<be32>(blocks + 8 * i).host();
        u32 end = load_unaligned<be32>(blocks + 8 * i + 4).host();
        u32 number = 0;
        for (skbuff* at = skb_peek(sk.write_queue); at && at != tp.unsent_head;
             at = sk.write_queue.buffers.after(*at)) {
            ++number;
            tcp_segment_info& info = tcp_segment(*at);
            if (seq_after(info.seq, end))
                break;
            // Only a segment covered whole is marked, and `fack_count` becomes the position of the
            // furthest one. With 1000-byte segments queued from 1000, a block of 3000 to 5000
            // marks the third and fourth and gives 4, enough for the next duplicate ACK to start
            // recovery.
            if (!seq_before(info.seq, start) && !seq_after(info.end_seq, end)) {
                if (!(info.sacked & tcp_sacked::acknowledged) &&
                    (info.sacked & tcp_sacked::retransmitted) && tp.retrans_out)
                    --tp.retrans_out;
                info.sacked |= tcp_sacked::acknowledged;
                tp.fack_count = std::max(tp.fack_count, number);
            }
        }
    }
}
