// The small segments: FIN, a reset from a sock, a pure or delayed acknowledgement, the window
// probes, the SYN of an active open and the SYN-ACKs.
//
// The FIN and the SYN are sent by tasks that hold the user lock and may sleep for memory; the
// others are sent from the bottom half and timers as well, and give up when memory is short.

#include "core/printk.h"
#include "tcp_private.h"

// Builds segments that carry control flags rather than new data, and keeps the sequence counters
// in step with them. Segments that use up a sequence number, SYN and FIN, go on the write queue so
// that they can be sent again; pure acknowledgements, resets and empty probes are sent once and
// not queued. An active open sets up its counters, enters SYN_SENT and is hashed before its SYN
// leaves. A SYN-ACK for a passive open is built from the request alone, as there is no child sock
// yet, and is returned to the caller for sending.
u8* tcp_put_syn_options(u8* at, u16 mss, bool timestamps, bool sack, bool scaling, u8 shift,
                        u32 tsval, u32 tsecr);

namespace {

constexpr u32 ACK_RETRY_DELAY = HZ / 2;
constexpr u32 TCP_MIN_SEGMENT = 8;
constexpr u32 SYNACK_TIMESTAMP_ROOM = 12;
constexpr u32 SYNACK_OPTION_ROOM = 4;

// The whole allocation becomes headroom, leaving an empty buffer in front of which headers can be
// pushed. With no payload to sum, the checksum starts at 0. Returns null when no memory was found.
skbuff* control_buffer(sock& sk, bool force, unsigned mask)
{
    skbuff* buffer = sock_wmalloc(sk, TCP_SEND_RESERVE, force, mask);
    if (buffer) {
        skb_reserve(*buffer, TCP_SEND_RESERVE);
        buffer->csum = 0;
    }
    return buffer;
}

// The distance from seq to end_seq is the sequence space used: 0 for a plain acknowledgement or
// reset, 1 for a SYN or FIN.
void fill(skbuff& buffer, u8 flags, u32 seq, u32 end_seq)
{
    tcp_segment_info& info = tcp_segment(buffer);
    info.flags = flags;
    info.sacked = 0;
    info.urgent_ptr = 0;
    info.seq = seq;
    info.end_seq = end_seq;
    info.when = jiffies;
}

// In these states data or a FIN of this side may still be unacknowledged. FIN_WAIT2 is left out,
// as there the peer has acknowledged everything.
bool may_probe(const sock& sk)
{
    constexpr u32 states = state_bit(sock_state::established) | state_bit(sock_state::fin_wait1) |
                           state_bit(sock_state::close_wait) | state_bit(sock_state::last_ack) |
                           state_bit(sock_state::closing);
    return !sk.detached && (state_bit(sk.state) & states);
}

} // namespace

void tcp_send_head(sock& sk, skbuff& unsent, unsigned mask);

void tcp_send_fin_segment(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    u32 mss = tcp_current_mss(sk);
    skbuff* last = skb_peek_tail(sk.write_queue);
    // While unsent_head is set, the tail of the queue has not been sent either, so the FIN can
    // ride on it and needs no buffer of its own. Only end_seq and queued_seq grow by one; the data
    // length stays the same.
    if (tp.unsent_head && last && last->len < mss) {
        tcp_segment_info& info = tcp_segment(*last);
        info.flags |= tcp_flag::fin;
        ++info.end_seq;
        ++tp.queued_seq;
        // A lone small segment with others in flight is what the Nagle rule holds back, so it is
        // sent here to keep the FIN from waiting on an acknowledgement. With an mss of 1460 this
        // applies below 730 bytes. In other cases the segment stays queued for the normal sending
        // path.
        if (last == tp.unsent_head && sk.no_delay == 0 && last->len < tp.mss / 2U &&
            tp.packets_out && !(info.flags & tcp_flag::urg)) {
            tcp_send_head(sk, *last, ALLOC_ATOMIC);
            if (!tp.retransmit_timer.pending())
                tcp_reset_xmit_timer(sk, tcp_timer::retransmit, tp.rto);
        }
        return;
    }
    // The caller may sleep, and the allocation does, until memory is found.
    skbuff* buffer = control_buffer(sk, true, ALLOC_KERNEL);
    while (!buffer)
        buffer = control_buffer(sk, true, ALLOC_KERNEL);
    fill(*buffer, tcp_flag::ack | tcp_flag::fin, tp.queued_seq, tp.queued_seq + 1);
    tcp_queue_segment(sk, *buffer, false);
}

// The allocation may sleep, which suits a task such as the one in tcp_close_sock. When it fails no
// reset is sent, and the sock's state is left as the caller set it.
void tcp_send_reset_now(sock& sk)
{
    skbuff* buffer = control_buffer(sk, true, ALLOC_KERNEL);
    if (!buffer)
        return;
    fill(*buffer, tcp_flag::ack | tcp_flag::rst, sk.tcp.queued_seq, sk.tcp.queued_seq);
    tcp_send_segment(sk, *buffer);
}

void tcp_send_ack_now(sock& sk)
{
    if (sk.detached)
        return;
    tcp_control_block& tp = sk.tcp;
    skbuff* buffer = control_buffer(sk, true, ALLOC_ATOMIC);
    if (!buffer) {
        // Without the quick flag, tcp_schedule_ack takes the smaller of the two delays, so the
        // retry comes after half a second at the latest.
        tp.ack_delay &= ~TCP_QUICK_ACK;
        tcp_schedule_ack(tp, ACK_RETRY_DELAY);
        return;
    }
    fill(*buffer, tcp_flag::ack, tp.snd_next, tp.snd_next);
    tcp_send_segment(sk, *buffer);
}

// Takes max_delay as it is while the quick flag is set, otherwise the smaller of it and ack_delay:
// 50 and 4 give 4.
void tcp_schedule_ack(tcp_control_block& block, u32 max_delay)
{
    u32 delay =
        (block.ack_delay & TCP_QUICK_ACK) ? max_delay : std::min(max_delay, block.ack_delay);
    u32 timeout = jiffies + delay;
    if (block.ack_timer.pending()) {
        // A pending timer is only ever moved earlier. The signed difference stays right when
        // jiffies wraps: expiry 5 against timeout 0xfffffffb gives 10, so the timer moves forward
        // to the earlier time.
        if (static_cast<s32>(block.ack_timer.expires - timeout) > 0)
            mod_timer(block.ack_timer, timeout);
        return;
    }
    mod_timer(block.ack_timer, timeout);
}

void tcp_send_window_probe(sock& sk)
{
    if (!may_probe(sk))
        return;
    tcp_control_block& tp = sk.tcp;
    skbuff* unsent = tp.unsent_head;
    // If the window has room, real data makes the better probe. With snd_unacked 1000, a window of
    // 500 and snd_next 1300, the room is 500 - 300 = 200, and an unsent segment of 600 bytes is
    // split so that only 200 are sent.
    if (seq_before(tp.snd_next, tp.snd_unacked + tp.snd_window) && unsent) {
        u32 room = tp.snd_window - (tp.snd_next - tp.snd_unacked);
        if (unsent->len > room && tcp_split_segment(sk, *unsent, room) < 0)
            return;
        tcp_send_head(sk, *unsent, ALLOC_ATOMIC);
        if (!tp.retransmit_timer.pending())
            tcp_reset_xmit_timer(sk, tcp_timer::retransmit, tp.rto);
        return;
    }
    skbuff* buffer = control_buffer(sk, true, ALLOC_ATOMIC);
    if (!buffer)
        return;
    // The number before snd_next has been used already, so the peer sees an old segment and
    // answers with an acknowledgement that carries its current window.
    fill(*buffer, tcp_flag::ack, tp.snd_next - 1, tp.snd_next - 1);
    tcp_send_segment(sk, *buffer);
}

// The counters and the timer advance even when the probe could not be sent, for example for lack
// of memory, so probing goes on. The backoff is raised before the delay is computed, which makes
// the new count set the next wait.
void tcp_send_zero_window_probe(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    tcp_send_window_probe(sk);
    tp.pending = tcp_probe::zero_window;
    ++tp.probes_sent;
    ++tp.backoff;
    tcp_reset_xmit_timer(sk, tcp_timer::probe, tcp_backed_off(tp.rto, tp.backoff));
}

// Expects tp.queued_seq to hold the initial sequence number already; the caller allocates the SYN
// buffer, which ends up on the write queue.
void tcp_start_connect(sock& sk, skbuff& syn, u32 pmtu)
{
    tcp_control_block& tp = sk.tcp;
    skb_reserve(syn, TCP_SEND_RESERVE);
    syn.csum = 0;
    tp.snd_window = 0;
    tp.snd_wl1 = 0;
    tp.snd_wl2 = tp.snd_unacked = tp.queued_seq;
    tp.rcv_next = 0;
    sk.err = 0;

    tp.header_len = sysctl_tcp_timestamps ? TCP_TIMESTAMP_HEADER : TCP_HEADER_MIN;
    if (tp.requested_mss)
        tp.mss_limit = tp.requested_mss;
    tcp_mss_from_pmtu(sk, pmtu);
    // The announced MSS does not allow for options, so the option bytes in header_len are added
    // back. With 12 bytes of options, an mss of 1448 limits mss_limit to 1460.
    if (tp.mss + tp.header_len - TCP_HEADER_MIN < tp.mss_limit)
        tp.mss_limit = static_cast<u16>(tp.mss + tp.header_len - TCP_HEADER_MIN);

    fill(syn, tcp_flag::syn, tp.queued_seq, tp.queued_seq + 1);
    // The SYN takes one number. Starting at 5000, snd_unacked stays 5000 until the SYN is
    // acknowledged, while queued_seq and snd_next become 5001.
    ++tp.queued_seq;
    tp.snd_next = tp.queued_seq;

    tp.window_clamp = sk.dst_cache ? sk.dst_cache->window : 0;
    tcp_initial_window(sock_rspace(&sk) / 2, tp.mss_limit, tp.rcv_window, tp.rcv_scale,
                       tp.window_clamp, sysctl_tcp_window_scaling);

    lock_sock(sk);
    // State and hash entry must be in place before the SYN leaves, or a quick answer would find no
    // sock waiting for it.
    tcp_set_state(sk, sock_state::syn_sent);
    sk.prot->hash(sk);
    tp.rto = sk.dst_cache && sk.dst_cache->rtt ? sk.dst_cache->rtt : TCP_TIMEOUT_INIT;
    tcp_init_timers(sk);
    tp.retransmits = 0;
    tp.fack_count = 0;
    tp.retrans_out = 0;

    skb_queue_tail(sk.write_queue, syn);
    // Stamped again, since waiting for the lock may have made the time set by fill stale.
    tcp_segment(syn).when = jiffies;
    ++tp.packets_out;
    // Only a clone is sent; the original stays on the write queue for retransmission.
    tcp_send_clone(sk, syn, ALLOC_KERNEL);
    tcp_count(tcp_counters.ActiveOpens);
    tcp_reset_xmit_timer(sk, tcp_timer::retransmit, tp.rto);
    release_sock(sk);
}

int tcp_send_synack_simultaneous(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    skbuff* buffer = control_buffer(sk, true, ALLOC_ATOMIC);
    if (!buffer)
        return -ENOMEM;
    // Uses the number of the SYN already sent, which snd_unacked still holds, so queued_seq and
    // snd_next do not move.
    fill(*buffer, tcp_flag::ack | tcp_flag::syn, tp.snd_unacked, tp.snd_unacked + 1);
    skb_queue_tail(sk.write_queue, *buffer);
    ++tp.packets_out;
    tcp_send_clone(sk, *buffer, ALLOC_ATOMIC);
    return 0;
}

namespace {

// The header of a SYN-ACK with room for the options the request agreed to.
u32 synack_header_size(const open_request& request)
{
    u32 size = TCP_HEADER_MIN + tcp_option::mss_length;
    if (request.use_timestamps)
        size += SYNACK_TIMESTAMP_ROOM;
    if (request.use_window_scale)
        size += SYNACK_OPTION_ROOM;
    if (request.use_sack && !request.use_timestamps)
        size += SYNACK_OPTION_ROOM;
    return size;
}

// The window first offered on a passive open, from the listener's room and the route.
void choose_synack_window(sock& listener, dst& route, open_request& request)
{
    u32 clamp = route.window;
    u32 window = 0;
    u8 shift = 0;
    tcp_initial_window(sock_rspace(&listener) / 2, request.mss, window, shift, clamp,
                       request.use_window_scale);
    request.window_clamp = clamp;
    request.rcv_window = window;
    request.rcv_scale = shift & 0xf;
}

} // namespace

// Returns null when memory is short, before the request or the route has been touched.
skbuff* tcp_build_synack(sock& listener, dst& route, open_request& request, u32 mss)
{
    skbuff* buffer = sock_wmalloc(listener, TCP_SEND_RESERVE, true, ALLOC_ATOMIC);
    if (!buffer)
        return nullptr;
    skb_reserve(*buffer, TCP_SEND_RESERVE);
    // The buffer keeps its own pointer to the route, so it needs a reference of its own.
    take_reference(route);
    buffer->dst = &route;

    request.mss = static_cast<u16>(std::min<u32>(request.mss, mss));
    if (request.mss < TCP_MIN_SEGMENT) {
        printk("<7>initial req->mss below 8\n");
        request.mss = TCP_MIN_SEGMENT;
    }
    u32 size = synack_header_size(request);

    auto* header = reinterpret_cast<tcp_header*>(skb_push(*buffer, size));
    buffer->transport_header = buffer->data;
    *header = {};
    header->flags = tcp_flag::syn | tcp_flag::ack;
    header->source = listener.src_port;
    header->dest = request.peer_port;
    header->seq = to_be32(request.our_isn);
    header->ack_seq = to_be32(request.peer_isn + 1);
    tcp_segment_info& info = tcp_segment(*buffer);
    info.seq = request.our_isn;
    info.end_seq = request.our_isn + 1;
    info.flags = header->flags;

    // A zero window means that none has been chosen yet. A repeated SYN-ACK for the same request
    // therefore offers the same window and scale as the first.
    if (request.rcv_window == 0)
        choose_synack_window(listener, route, request);
    // The window of a segment with SYN is never scaled, so the value goes in without a shift by
    // rcv_scale.
    header->window = to_be16(static_cast<u16>(request.rcv_window));
    info.when = jiffies;
    tcp_put_syn_options(header->options(), request.mss, request.use_timestamps, request.use_sack,
                        request.use_window_scale, request.rcv_scale, info.when, request.ts_recent);
    header->check = 0;
    // The length is stored in 32-bit words in the upper four bits: 40 bytes are 10 words, giving
    // 0xa0.
    header->data_offset = static_cast<u8>((size / 4) << 4);
    tcp_count(tcp_counters.OutSegs);
    return buffer;
}
