// Sending: the header and options put in front of a segment's data, the queueing of new segments,
// and the rules that decide when a queued segment may leave (Nagle, the congestion window, the
// peer's window).
//
// The write queue keeps every segment that was sent and not acknowledged, then those not yet sent
// from `unsent_head` on. What leaves the host is a clone, so that the queued segment stays for a
// retransmission. Called under the user lock, from the bottom half and from timers.

#include "cpu_board/checksum.h"
#include "tcp_private.h"

namespace {

constexpr u32 TCP_SYN_HEADER_SCALE = 28;    // MSS and window scale
constexpr u32 TCP_SYN_HEADER_SCALE_TS = 40; // and the timestamp block
constexpr u32 TCP_SYN_HEADER_PLAIN = 24;    // MSS alone
constexpr u32 TCP_SYN_HEADER_PLAIN_TS = 36; // MSS and the timestamp block
constexpr u32 TCP_SACK_PERMITTED_ROOM = 4;
constexpr u32 TCP_SACK_OPTION_BASE = 4; // NOP, NOP, kind, length
constexpr u32 TCP_MIN_SEGMENT = 8;

// The result has to equal the 20-byte header plus exactly what tcp_put_syn_options writes for the
// same settings, because tcp_send_segment takes both the pushed room and the data offset from it.
// An option added there needs its bytes added here.
u32 syn_header_size()
{
    u32 size = sysctl_tcp_window_scaling
                   ? (sysctl_tcp_timestamps ? TCP_SYN_HEADER_SCALE_TS : TCP_SYN_HEADER_SCALE)
                   : (sysctl_tcp_timestamps ? TCP_SYN_HEADER_PLAIN_TS : TCP_SYN_HEADER_PLAIN);
    // With timestamps, SACK-permitted sits in the two bytes that NOPs would otherwise fill and
    // costs nothing. Without them it needs a word of its own: with scaling, 28 + 4 = 32.
    if (sysctl_tcp_sack && !sysctl_tcp_timestamps)
        size += TCP_SACK_PERMITTED_ROOM;
    return size;
}

// Stores in network order at any alignment and returns the next free byte, so calls can be
// chained.
u8* put_word(u8* at, u32 value)
{
    store_unaligned(at, to_be32(value));
    return at + 4;
}

// Two filler bytes, kind and length, then two words make 12 bytes whichever filler is chosen,
// which keeps the header length a multiple of 4.
u8* put_timestamps(u8* at, u32 value, u32 echo, bool sack_permitted)
{
    if (sack_permitted) {
        *at++ = tcp_option::sack_permitted;
        *at++ = tcp_option::sack_permitted_length;
    } else {
        *at++ = tcp_option::nop;
        *at++ = tcp_option::nop;
    }
    *at++ = tcp_option::timestamp;
    *at++ = tcp_option::timestamp_length;
    at = put_word(at, value);
    return put_word(at, echo);
}

} // namespace

// The SYN's options: MSS, then timestamps with SACK-permitted folded in, or SACK-permitted
// alone, then the window scale.
u8* tcp_put_syn_options(u8* at, u16 mss, bool timestamps, bool sack, bool scaling, u8 shift,
                        u32 tsval, u32 tsecr)
{
    *at++ = tcp_option::mss;
    *at++ = tcp_option::mss_length;
    store_unaligned(at, to_be16(mss));
    at += 2;
    if (timestamps) {
        at = put_timestamps(at, tsval, tsecr, sack);
    } else if (sack) {
        *at++ = tcp_option::nop;
        *at++ = tcp_option::nop;
        *at++ = tcp_option::sack_permitted;
        *at++ = tcp_option::sack_permitted_length;
    }
    if (scaling) {
        *at++ = tcp_option::nop;
        *at++ = tcp_option::window_scale;
        *at++ = tcp_option::window_scale_length;
        *at++ = shift;
    }
    return at;
}

// Builds the fourth word of an expected header: data offset, flags, window. A 32-byte header and a
// window of 0x2000 give 0x80102000, a plain ACK without other flags.
be32 tcp_prediction_pattern(const tcp_control_block& block)
{
    // A window that needs more than 16 bits cannot match a header: the pattern would spill
    // into the flags.
    if (block.snd_window > TCP_MAX_WINDOW)
        return be32{};
    return to_be32((static_cast<u32>(block.header_len / 4) << 28) |
                   (static_cast<u32>(tcp_flag::ack) << 16) | block.snd_window);
}

u32 tcp_mss_from_pmtu(sock& sk, u32 pmtu)
{
    tcp_control_block& tp = sk.tcp;
    tp.pmtu_seen = pmtu;
    // The arithmetic is signed so that a tiny path MTU goes negative and is caught by the floor
    // below instead of wrapping. With 20-byte network and TCP headers, 1500 gives 1460; a
    // `header_len` of 32 then leaves 1448.
    s32 size =
        std::min<s32>(tp.mss_limit, static_cast<s32>(pmtu) - tp.family_ops->network_header_len -
                                        static_cast<s32>(TCP_HEADER_MIN));
    size -= tp.header_len - static_cast<s32>(TCP_HEADER_MIN);
    size -= tp.ip_options_len;
    if (size < static_cast<s32>(TCP_MIN_SEGMENT))
        size = TCP_MIN_SEGMENT;
    tp.mss = static_cast<u16>(size);
    return tp.mss;
}

// Bytes of data that fit in a segment right now. The SACK deduction stays in the local copy, since
// the blocks come and go while `tp.mss` is kept: 1448 with two blocks gives 1448 - 20 = 1428.
u32 tcp_current_mss(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    u32 mss = tp.mss;
    if (sk.dst_cache && sk.dst_cache->pmtu != tp.pmtu_seen)
        mss = tcp_mss_from_pmtu(sk, sk.dst_cache->pmtu);
    if (tp.use_sack && tp.sack_count > 0)
        mss -= tcp_option::sack_block_length * tp.sack_count + TCP_SACK_OPTION_BASE;
    // The signed comparison also catches a deduction larger than the MSS, which would have wrapped
    // to a huge unsigned value.
    if (static_cast<s32>(mss) < 9)
        mss = TCP_MIN_SEGMENT;
    return mss;
}

// Returns the partial, unfolded sum from `buffer.data` on, so it covers data alone only while no
// header has been pushed.
u32 tcp_checksum_data(skbuff& buffer)
{
    return csum_partial(buffer.data, buffer.len, 0);
}

// Expects sequence numbers, flags and `when` in the segment info and enough headroom for the
// header. The buffer is handed to the transmit routine, so a segment that must stay queued goes
// through tcp_send_clone.
void tcp_send_segment(sock& sk, skbuff& buffer)
{
    tcp_control_block& tp = sk.tcp;
    tcp_segment_info& info = tcp_segment(buffer);
    bool syn = info.flags & tcp_flag::syn;
    u32 size = syn ? syn_header_size() : static_cast<u32>(tp.header_len);
    // The same sum that tcp_current_mss takes off the MSS; if the two differ, a full segment no
    // longer fits the path.
    if (!syn && tp.use_sack && tp.sack_count > 0)
        size += tcp_option::sack_block_length * tp.sack_count + TCP_SACK_OPTION_BASE;

    auto* header = reinterpret_cast<tcp_header*>(skb_push(buffer, size));
    buffer.transport_header = buffer.data;
    // A buffer not yet tied to this sock is charged to its send memory, with sock_wfree set as the
    // destructor. Interrupts are masked because the addition is not atomic.
    if (buffer.sock != &sk) {
        buffer.sock = &sk;
        buffer.destructor = sock_wfree;
        brief_interrupt_guard masked;
        sk.snd_charged += static_cast<s32>(buffer.truesize);
    }

    header->source = sk.src_port;
    header->dest = sk.dest_port;
    header->seq = to_be32(info.seq);
    header->ack_seq = to_be32(tp.rcv_next);
    header->data_offset = static_cast<u8>((size / 4) << 4);
    header->flags = info.flags;
    header->check = 0;
    header->urgent_ptr = to_be16(info.urgent_ptr);

    u32 window;
    if (syn) {
        window = tp.rcv_window & 0xffff;
    } else {
        // What is left of the window last advertised. Sent at 1000 with 8000 bytes and `rcv_next`
        // now 3000, 6000 remain. A fresh value of 5000 is ignored, so the right edge stays at
        // 9000; a fresh 8000 moves it to 11000.
        s32 current = static_cast<s32>(tp.window_sent_at + tp.rcv_window - tp.rcv_next);
        u32 cur = current > 0 ? static_cast<u32>(current) : 0;
        u32 fresh = tcp_select_window(sk);
        if (fresh >= cur) {
            tp.rcv_window = fresh;
            tp.window_sent_at = tp.rcv_next;
            window = fresh;
        } else {
            window = cur;
        }
        // The shift rounds down: with a scale of 3, 6001 is sent as 750 and the peer reads 6000.
        window >>= tp.rcv_scale;
    }
    header->window = to_be16(static_cast<u16>(std::min<u32>(window, TCP_MAX_WINDOW)));

    u8* at = header->options();
    if (syn) {
        tcp_put_syn_options(at, tp.mss_limit, sysctl_tcp_timestamps, sysctl_tcp_sack,
                            sysctl_tcp_window_scaling, tp.rcv_scale, info.when, tp.ts_recent);
    } else {
        if (tp.use_timestamps)
            at = put_timestamps(at, info.when, tp.ts_recent, false);
        if (tp.use_sack && tp.sack_count > 0) {
            *at++ = tcp_option::nop;
            *at++ = tcp_option::nop;
            *at++ = tcp_option::sack;
            *at++ = static_cast<u8>(2 + tcp_option::sack_block_length * tp.sack_count);
            for (s32 i = 0; i < tp.sack_count; ++i) {
                at = put_word(at, tp.sack_blocks[i].start);
                at = put_word(at, tp.sack_blocks[i].end);
            }
        }
    }

    // Comes after the last header change, because the sum covers the options too. `buffer.len`
    // already includes the pushed header.
    tp.family_ops->set_checksum(sk, *header, static_cast<int>(buffer.len), buffer);

    // This segment carries the current `rcv_next`, so a delayed ACK would repeat it: the pending
    // state and its timer are dropped.
    tp.ack_delay &= ~TCP_QUICK_ACK;
    tp.acks_pending = 0;
    del_timer(tp.ack_timer);
    tp.last_ack_sent = tp.rcv_next;
    tcp_count(tcp_counters.OutSegs);
    tp.family_ops->transmit(buffer);
}

void tcp_send_clone(sock& sk, skbuff& buffer, unsigned mask)
{
    // A failed clone is treated like a segment lost on the way: tcp_send_head and
    // tcp_queue_segment have already counted it as sent, and the retransmit timer covers it.
    skbuff* clone = skb_clone(buffer, mask);
    if (clone)
        tcp_send_segment(sk, *clone);
}

// Changes nothing, so it may be asked repeatedly.
bool tcp_send_test(sock& sk, skbuff& unsent)
{
    tcp_control_block& tp = sk.tcp;
    tcp_segment_info& info = tcp_segment(unsent);
    u32 length = unsent.len;
    switch (sk.no_delay) {
    case 2:
        if (length < tp.mss)
            return false;
        break;
    case 1:
        break;
    default:
        // Only a segment under half the MSS waits, and only while something is unacknowledged.
        // With an MSS of 1448, 700 bytes wait and 800 go; urgent data and FIN do not wait.
        if (length < tp.mss / 2U && tp.packets_out &&
            !(info.flags & (tcp_flag::urg | tcp_flag::fin)))
            return false;
        break;
    }
    // A FIN may exceed the congestion window but still has to fit the peer's. Nothing new leaves
    // while `retransmits` is not 0.
    bool room = tcp_in_flight(tp) < tp.cwnd || (info.flags & tcp_flag::fin);
    return room && !seq_after(info.end_seq, tp.snd_unacked + tp.snd_window) && tp.retransmits == 0;
}

// Sends the segment at `unsent_head`, which leaves the unsent part of the queue.
void tcp_send_head(sock& sk, skbuff& unsent, unsigned mask)
{
    tcp_control_block& tp = sk.tcp;
    tp.unsent_head = sk.write_queue.buffers.after(unsent);
    tcp_segment(unsent).when = jiffies;
    tp.snd_next = tcp_segment(unsent).end_seq;
    ++tp.packets_out;
    tcp_send_clone(sk, unsent, mask);
}

// Sends directly only when no older segment is unsent, which keeps sequence order.
void tcp_queue_segment(sock& sk, skbuff& buffer, bool queue_only)
{
    tcp_control_block& tp = sk.tcp;
    tcp_segment_info& info = tcp_segment(buffer);
    tp.queued_seq += info.end_seq - info.seq;
    skb_queue_tail(sk.write_queue, buffer);
    if (!queue_only && !tp.unsent_head && tcp_send_test(sk, buffer)) {
        info.when = jiffies;
        tp.snd_next = info.end_seq;
        ++tp.packets_out;
        tcp_send_clone(sk, buffer, ALLOC_KERNEL);
        if (!tp.retransmit_timer.pending())
            tcp_reset_xmit_timer(sk, tcp_timer::retransmit, tp.rto);
        return;
    }
    if (!tp.unsent_head)
        tp.unsent_head = &buffer;
    // With nothing in flight, no acknowledgement is due that could restart sending, so the probe
    // timer has to.
    if (!queue_only && tp.packets_out == 0 && tp.pending == tcp_probe::none) {
        tp.pending = tcp_probe::zero_window;
        tcp_reset_xmit_timer(sk, tcp_timer::probe, tp.rto);
    }
}

void tcp_send_pending(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    if (sk.detached)
        return;
    u32 mss = tcp_current_mss(sk);
    bool sent = false;
    while (skbuff* unsent = tp.unsent_head) {
        if (!tcp_send_test(sk, *unsent))
            break;
        // A segment built for a larger MSS is cut first. If the split fails, it stays at
        // `unsent_head` for a later call.
        if (unsent->len > mss && tcp_split_segment(sk, *unsent, mss) < 0)
            break;
        tcp_send_head(sk, *unsent, ALLOC_ATOMIC);
        sent = true;
    }
    // A running timer is left alone, as it belongs to an older segment still in flight.
    if (sent && !tp.retransmit_timer.pending())
        tcp_reset_xmit_timer(sk, tcp_timer::retransmit, tp.rto);
}

// After a write: send what the rules allow, or start probing a closed window.
void tcp_push(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    if (tp.unsent_head && tcp_send_test(sk, *tp.unsent_head)) {
        tcp_send_pending(sk);
    } else if (tp.unsent_head && tp.packets_out == 0 && tp.pending == tcp_probe::none) {
        tp.pending = tcp_probe::zero_window;
        tcp_reset_xmit_timer(sk, tcp_timer::probe, tp.rto);
    }
}
