// The connection state machine for every state but ESTABLISHED: the listener, the two halves of
// the handshake, and the states of closing; with the effects of a reset and of the peer's FIN.
//
// Runs in the network bottom half, or from the backlog when the user lock is released. A result of
// 1 asks the caller to answer with a reset and to free the buffer; 0 means the buffer was taken.

#include "core/printk.h"
#include "network/socket_layer.h"
#include "tcp_private.h"

namespace {

int listen_state(sock& sk, skbuff& buffer, tcp_header& header, u32 length)
{
    if (header.flags & tcp_flag::ack) {
        sock_lookup_fields* found = sk.tcp.family_ops->lookup_sock(buffer, header);
        if (found == &sk)
            return 1;
        if (!found || found->is_time_wait()) {
            kfree_skb(buffer);
            return 0;
        }
        sock& child = sock_of(*found);
        if (child.lock_owned) {
            tcp_backlog_add(child, buffer);
            return 0;
        }
        return tcp_receive_other_states(child, buffer, header, length);
    }
    if (header.flags & tcp_flag::syn) {
        if (sk.tcp.family_ops->connection_request(sk, buffer, 0) < 0)
            return 1;
    }
    kfree_skb(buffer);
    return 0;
}

void syn_sent_common_end(sock& sk)
{
    tcp_mss_from_pmtu(sk, sk.tcp.pmtu_seen);
    sk.tcp.peer_mss_estimate = sk.tcp.mss;
}

int general_processing(sock& sk, skbuff& buffer, tcp_header& header, u32 length, bool checked);

// What the peer's SYN said of the options ours offered: a window scale or timestamps that it did
// not take up are not used, and the header of later segments is sized to match.
void settle_offered_options(tcp_control_block& tp)
{
    if (!tp.use_window_scale) {
        tp.snd_scale = tp.rcv_scale = 0;
        tp.window_clamp = std::min<u32>(tp.window_clamp, TCP_MAX_WINDOW);
    }
    tp.header_len = tp.use_timestamps ? TCP_TIMESTAMP_HEADER : TCP_HEADER_MIN;
}

// Takes up the options of the peer's SYN and its timestamp.
void take_syn_options(sock& sk, const tcp_header& header)
{
    tcp_control_block& tp = sk.tcp;
    tcp_parse_options(&sk, header, tp, false);
    settle_offered_options(tp);
    if (tp.got_timestamp) {
        tp.ts_recent = tp.peer_tsval;
        tp.ts_recent_time = jiffies;
    }
}

// The peer's SYN and ACK of ours: the connection is established.
void syn_acknowledged(sock& sk, const tcp_segment_info& info, tcp_header& header, u32 length)
{
    tcp_control_block& tp = sk.tcp;
    tp.snd_wl1 = info.seq;
    tcp_process_ack(sk, header, info.seq, info.ack_seq, length);
    tp.rcv_next = tp.window_sent_at = info.seq + 1;
    tp.snd_window = header.window.host();
    tp.snd_wl1 = info.seq;
    tp.snd_wl2 = info.ack_seq;
    tp.fin_seq = info.seq;
    tp.syn_seq = info.seq;
    tcp_set_state(sk, sock_state::established);
    take_syn_options(sk, header);
    tcp_send_ack_now(sk);
    sk.dest_port = header.source;
    tp.copied = tp.rcv_next;
    if (!sk.dead) {
        if (sk.state_change)
            sk.state_change(sk);
        if (sk.socket)
            sock_wake_async(sk.socket, async_wake::io);
    }
    syn_sent_common_end(sk);
}

// The answer to our SYN. -1 when the general processing goes on with the buffer.
int syn_sent_state(sock& sk, skbuff& buffer, tcp_header& header, u32 length)
{
    tcp_control_block& tp = sk.tcp;
    tcp_segment_info& info = tcp_segment(buffer);
    if (header.flags & tcp_flag::ack) {
        if (sk.detached || info.ack_seq != tp.snd_next)
            return 1;
        if (header.flags & tcp_flag::rst) {
            tcp_reset_received(sk);
            kfree_skb(buffer);
            return 0;
        }
        if (!(header.flags & tcp_flag::syn)) {
            kfree_skb(buffer);
            return 0;
        }
        syn_acknowledged(sk, info, header, length);
        return -1;
    }
    // Without an ACK only a bare SYN means anything here: a reset or stray data without an
    // acknowledgement of our SYN cannot be trusted to belong to this attempt.
    if ((header.flags & (tcp_flag::syn | tcp_flag::rst)) != tcp_flag::syn) {
        kfree_skb(buffer);
        return 0;
    }
    tcp_set_state(sk, sock_state::syn_recv);
    take_syn_options(sk, header);
    tp.rcv_next = tp.window_sent_at = info.seq + 1;
    tp.syn_seq = info.seq;
    tp.snd_window = header.window.host();
    tp.snd_wl1 = info.seq;
    tcp_send_synack_simultaneous(sk);
    syn_sent_common_end(sk);
    kfree_skb(buffer);
    return 0;
}

// What the ACK does in each state. -1 to go on, else the result.
// An acceptable ACK in syn_recv completes the handshake and takes the peer's window.
int ack_of_handshake(sock& sk, skbuff& buffer, tcp_header& header, bool ok)
{
    tcp_control_block& tp = sk.tcp;
    tcp_segment_info& info = tcp_segment(buffer);
    if (!ok) {
        if (sk.debug)
            printk("<7>bad ack\n");
        return 1;
    }
    tcp_set_state(sk, sock_state::established);
    sk.dest_port = header.source;
    tp.copied = tp.rcv_next;
    if (!sk.dead && sk.state_change)
        sk.state_change(sk);
    tp.snd_unacked = info.ack_seq;
    tp.snd_window = static_cast<u32>(header.window.host()) << tp.snd_scale;
    tp.snd_wl1 = info.seq;
    tp.snd_wl2 = info.ack_seq;
    return -1;
}

// Once our FIN is acknowledged in fin_wait1 the sending half is closed.
void ack_of_fin(sock& sk)
{
    if (sk.tcp.snd_unacked != sk.tcp.queued_seq)
        return;
    tcp_set_state(sk, sock_state::fin_wait2);
    sk.shutdown |= sock_shutdown::send;
    if (sk.dead)
        tcp_arm_sock_timer(sk, tcp_sock_timer::close, static_cast<u32>(sysctl_tcp_fin_timeout));
    else if (sk.state_change)
        sk.state_change(sk);
}

int ack_by_state(sock& sk, skbuff& buffer, tcp_header& header, bool ok)
{
    tcp_control_block& tp = sk.tcp;
    switch (sk.state) {
    case sock_state::syn_recv:
        return ack_of_handshake(sk, buffer, header, ok);
    case sock_state::fin_wait1:
        ack_of_fin(sk);
        return -1;
    case sock_state::last_ack:
        if (tp.snd_unacked == tp.queued_seq) {
            sk.shutdown = sock_shutdown::receive | sock_shutdown::send;
            tcp_set_closed(sk);
            if (!sk.dead && sk.state_change)
                sk.state_change(sk);
            kfree_skb(buffer);
            return 0;
        }
        return -1;
    case sock_state::closing:
        if (tp.snd_unacked == tp.queued_seq) {
            tcp_enter_time_wait(sk);
            kfree_skb(buffer);
            return 0;
        }
        return -1;
    default:
        return -1;
    }
}

// The tests of a segment in a synchronized state, then its ACK. -1 to go on, else the result.
int check_and_ack(sock& sk, skbuff& buffer, tcp_header& header, u32 length)
{
    tcp_control_block& tp = sk.tcp;
    tcp_segment_info& info = tcp_segment(buffer);
    if (!tcp_fast_parse_and_paws(sk, buffer, header, length))
        return 0;
    bool fin_at_edge = (header.flags & tcp_flag::fin) && info.end_seq == tp.rcv_next;
    if (!tcp_receive_acceptable(tp, info.seq, info.end_seq) && !fin_at_edge) {
        if (!(header.flags & tcp_flag::rst))
            tcp_send_ack_now(sk);
        kfree_skb(buffer);
        return 0;
    }
    if (header.flags & tcp_flag::rst) {
        tcp_reset_received(sk);
        kfree_skb(buffer);
        return 0;
    }
    if ((header.flags & tcp_flag::syn) && info.seq != tp.syn_seq) {
        tcp_reset_received(sk);
        return 1;
    }
    if (!(header.flags & tcp_flag::ack)) {
        kfree_skb(buffer);
        return 0;
    }
    bool ok = tcp_process_ack(sk, header, info.seq, info.ack_seq, length);
    return ack_by_state(sk, buffer, header, ok);
}

// From the ACK on; with `checked`, the timestamps and the window were tested already.
int general_processing(sock& sk, skbuff& buffer, tcp_header& header, u32 length, bool checked)
{
    tcp_control_block& tp = sk.tcp;
    tcp_segment_info& info = tcp_segment(buffer);
    if (!checked) {
        int result = check_and_ack(sk, buffer, header, length);
        if (result >= 0)
            return result;
    }

    if (header.flags & tcp_flag::urg)
        tcp_urgent_pointer(sk, header);
    tcp_urgent_capture(sk, buffer, header, length);

    int queued = 0;
    u32 data_length = length - header.length();
    switch (sk.state) {
    case sock_state::close_wait:
    case sock_state::closing:
        if (!seq_before(info.seq, tp.fin_seq))
            break;
        [[fallthrough]];
    case sock_state::fin_wait1:
    case sock_state::fin_wait2: {
        u32 data_end = info.end_seq - ((header.flags & tcp_flag::fin) ? 1 : 0);
        if ((sk.shutdown & sock_shutdown::receive) && sk.dead && seq_after(data_end, tp.rcv_next)) {
            tcp_reset_received(sk);
            return 1;
        }
        [[fallthrough]];
    }
    case sock_state::established:
        queued = tcp_data(buffer, sk, length);
        tcp_peer_mss_rule(tp, data_length);
        break;
    default:
        break;
    }
    if (tp.unsent_head)
        tcp_check_send(sk, *tp.unsent_head);
    if (tp.acks_pending)
        tcp_ack_decision(sk);
    if (!queued)
        kfree_skb(buffer);
    return 0;
}

} // namespace

void tcp_reset_received(sock& sk)
{
    sk.detached = 1;
    switch (sk.state) {
    case sock_state::syn_sent:
        sk.err = ECONNREFUSED;
        break;
    case sock_state::close_wait:
        sk.err = EPIPE;
        break;
    default:
        sk.err = ECONNRESET;
        break;
    }
    tcp_set_closed(sk);
    sk.shutdown = sock_shutdown::receive | sock_shutdown::send;
    if (!sk.dead && sk.state_change)
        sk.state_change(sk);
}

void tcp_fin(skbuff& buffer, sock& sk, const tcp_header& header)
{
    sk.tcp.fin_seq = tcp_segment(buffer).end_seq;
    tcp_send_ack_now(sk);
    if (!sk.dead) {
        if (sk.state_change)
            sk.state_change(sk);
        if (sk.socket)
            sock_wake_async(sk.socket, async_wake::data);
    }
    switch (sk.state) {
    case sock_state::syn_recv:
    case sock_state::established:
        tcp_set_state(sk, sock_state::close_wait);
        if (header.flags & tcp_flag::rst)
            sk.shutdown = sock_shutdown::receive | sock_shutdown::send;
        break;
    case sock_state::close_wait:
    case sock_state::last_ack:
    case sock_state::closing:
        break;
    case sock_state::fin_wait1:
        tcp_set_state(sk, sock_state::closing);
        break;
    case sock_state::fin_wait2:
        tcp_enter_time_wait(sk);
        break;
    default:
        printk("tcp_fin: Impossible, sk->state=%d\n", sk.state);
        break;
    }
}

int tcp_receive_other_states(sock& sk, skbuff& buffer, tcp_header& header, u32 length)
{
    switch (sk.state) {
    case sock_state::established:
        return tcp_receive_established(sk, buffer, header, length);
    case sock_state::close:
        return 1;
    case sock_state::listen:
        return listen_state(sk, buffer, header, length);
    case sock_state::syn_sent: {
        int result = syn_sent_state(sk, buffer, header, length);
        if (result >= 0)
            return result;
        return general_processing(sk, buffer, header, length, true);
    }
    default:
        return general_processing(sk, buffer, header, length, false);
    }
}
