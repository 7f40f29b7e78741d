// Segments of an established connection: the fast path that header prediction allows, the slow
// path, and the rules shared by all receive paths on urgent data, on when to acknowledge and on
// sending what the acknowledgement made room for.
//
// Runs in the network bottom half, or from the backlog when the user lock is released.

#include "core/printk.h"
#include "core/signal.h"
#include "tcp_private.h"

namespace {

constexpr be32 PREDICTION_MASK = be32::from_host(0xf037ffff); // without PSH and the reserved bits
constexpr u32 PSH_ACK_DELAY = 2;
constexpr u32 ACK_MAX_DELAY = HZ / 2;

} // namespace

void tcp_ack_delay_estimate(tcp_control_block& block)
{
    u32 now = jiffies;
    if (block.ack_delay == 0) {
        block.last_data_time = now;
        block.ack_delay = 1 | TCP_QUICK_ACK;
        return;
    }
    u32 gap = std::max<u32>(now - block.last_data_time, 1);
    block.last_data_time = now;
    if (gap > block.rto)
        block.ack_delay = block.rto;
    else
        block.ack_delay = ((block.ack_delay << 1) >> 2) + gap;
}

void tcp_peer_mss_rule(tcp_control_block& block, u32 data_length)
{
    block.peer_mss_estimate = std::max(block.peer_mss_estimate, data_length);
    if (data_length >= TCP_DEFAULT_MSS) {
        if (data_length == block.last_seg_size)
            block.peer_mss_estimate = data_length;
        block.last_seg_size = data_length;
    } else {
        block.last_seg_size = 0;
    }
}

void tcp_psh_rule(tcp_control_block& block, skbuff& buffer)
{
    if (!(tcp_header_of(buffer).flags & tcp_flag::psh) || segment_length(buffer) >= block.mss / 2U)
        return;
    if ((block.ack_delay & ~TCP_QUICK_ACK) > PSH_ACK_DELAY)
        block.ack_delay = (block.ack_delay & TCP_QUICK_ACK) | PSH_ACK_DELAY;
}

void tcp_ack_decision(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    s32 left = static_cast<s32>(tp.window_sent_at + tp.rcv_window - tp.rcv_next);
    u32 offered = left > 0 ? static_cast<u32>(left) : 0;
    if (tp.rcv_next - tp.window_sent_at >= 2 * tp.peer_mss_estimate ||
        2 * offered < tcp_select_window(sk) || (tp.ack_delay & TCP_QUICK_ACK) ||
        !tp.ofo_queue.empty()) {
        tcp_send_ack_now(sk);
        return;
    }
    tcp_schedule_ack(tp, ACK_MAX_DELAY);
}

void tcp_check_send(sock& sk, skbuff& unsent)
{
    tcp_control_block& tp = sk.tcp;
    if (!seq_after(tcp_segment(unsent).end_seq, tp.snd_unacked + tp.snd_window) &&
        tcp_in_flight(tp) < tp.cwnd) {
        tcp_send_pending(sk);
    } else if (tp.packets_out == 0 && tp.pending == tcp_probe::none) {
        tp.pending = tcp_probe::zero_window;
        tcp_reset_xmit_timer(sk, tcp_timer::probe, tp.rto);
    }
}

void tcp_urgent_pointer(sock& sk, const tcp_header& header)
{
    tcp_control_block& tp = sk.tcp;
    u32 pointer = header.urgent_ptr.host();
    if (pointer && !sysctl_tcp_stdurg)
        --pointer;
    pointer += header.seq.host();
    if (seq_before(pointer, tp.copied))
        return;
    if (tp.urgent_data && !seq_after(pointer, tp.urgent_seq))
        return;
    if (sk.async_owner > 0)
        kill_proc(sk.async_owner, SIGURG, sent_by::kernel);
    else if (sk.async_owner < 0)
        kill_pg(-sk.async_owner, SIGURG, sent_by::kernel);
    // An earlier urgent byte that the reader has not passed is not to be read as data; with
    // urgent data inline, or no such byte, every byte stays.
    if (tp.urgent_data && !sk.urg_inline && tp.urgent_seq == tp.copied && tp.copied != tp.rcv_next)
        ++tp.copied;
    tp.urgent_data = tcp_urgent::pointer_seen;
    tp.urgent_seq = pointer;
    tp.predict_flags = be32{};
}

void tcp_urgent_capture(sock& sk, skbuff& buffer, const tcp_header& header, u32 length)
{
    tcp_control_block& tp = sk.tcp;
    if (tp.urgent_data != tcp_urgent::pointer_seen)
        return;
    u32 seq = tcp_segment(buffer).seq;
    if (seq_before(tp.urgent_seq, seq))
        return;
    u32 position = tp.urgent_seq - seq + header.length();
    if (position >= length)
        return;
    tp.urgent_data = tcp_urgent::captured | reinterpret_cast<const u8*>(&header)[position];
    if (!sk.dead && sk.data_ready)
        sk.data_ready(sk, 0);
}

namespace {

// The segment the connection expects next, with the flags and window it predicts: a pure ACK, or
// data in order with nothing else to do. False when it is not such a segment after all.
bool took_fast_path(sock& sk, skbuff& buffer, tcp_header& header, u32 length)
{
    tcp_control_block& tp = sk.tcp;
    tcp_segment_info& info = tcp_segment(buffer);
    u32 size = header.length();
    if ((header.prediction_word() & PREDICTION_MASK) != tp.predict_flags || !tp.predict_flags ||
        info.seq != tp.rcv_next)
        return false;
    if (length < size) {
        tcp_count(tcp_counters.InErrs);
        kfree_skb(buffer);
        return true;
    }
    if (length == size) {
        tcp_process_ack(sk, header, info.seq, info.ack_seq, length);
        kfree_skb(buffer);
        if (tp.unsent_head)
            tcp_check_send(sk, *tp.unsent_head);
        return true;
    }
    if (info.ack_seq != tp.snd_unacked || sk.rcv_buf < sk.rcv_charged)
        return false;
    skb_pull(buffer, size);
    tcp_peer_mss_rule(tp, length - size);
    skb_queue_tail(sk.receive_queue, buffer);
    tp.rcv_next = info.end_seq;
    if (sk.data_ready)
        sk.data_ready(sk, 0);
    tcp_ack_delay_estimate(tp);
    ++tp.acks_pending;
    tcp_psh_rule(tp, buffer);
    tcp_ack_decision(sk);
    return true;
}

// A segment outside the window is answered with an ACK, unless it is a reset.
void refuse_unacceptable(sock& sk, skbuff& buffer, const tcp_header& header)
{
    tcp_control_block& tp = sk.tcp;
    tcp_segment_info& info = tcp_segment(buffer);
    if (!(header.flags & tcp_flag::rst)) {
        if (seq_after(info.seq, tp.rcv_next) && sk.debug)
            printk("<7>seq:%d end:%d wup:%d wnd:%d\n", info.seq, info.end_seq, tp.window_sent_at,
                   tp.rcv_window);
        tcp_send_ack_now(sk);
    }
    kfree_skb(buffer);
}

} // namespace

int tcp_receive_established(sock& sk, skbuff& buffer, tcp_header& header, u32 length)
{
    tcp_control_block& tp = sk.tcp;
    tcp_segment_info& info = tcp_segment(buffer);
    if (!tcp_fast_parse_and_paws(sk, buffer, header, length))
        return 0;
    if (took_fast_path(sk, buffer, header, length))
        return 0;

    if (!tcp_receive_acceptable(tp, info.seq, info.end_seq)) {
        refuse_unacceptable(sk, buffer, header);
        return 0;
    }
    if ((header.flags & tcp_flag::syn) && info.seq != tp.syn_seq) {
        if (sk.debug)
            printk("<7>syn in established state\n");
        tcp_count(tcp_counters.InErrs);
        tcp_reset_received(sk);
        return 1;
    }
    if (header.flags & tcp_flag::rst) {
        tcp_reset_received(sk);
        kfree_skb(buffer);
        return 0;
    }
    if (header.flags & tcp_flag::ack)
        tcp_process_ack(sk, header, info.seq, info.ack_seq, length);
    if (header.flags & tcp_flag::urg)
        tcp_urgent_pointer(sk, header);
    tcp_urgent_capture(sk, buffer, header, length);
    u32 data_length = length - header.length();
    int queued = tcp_data(buffer, sk, length);
    tcp_peer_mss_rule(tp, data_length);
    if (sk.state != sock_state::close) {
        if (tp.unsent_head)
            tcp_check_send(sk, *tp.unsent_head);
        if (tp.acks_pending)
            tcp_ack_decision(sk);
    }
    if (!queued)
        kfree_skb(buffer);
    return 0;
}
