// Received data: in order onto the receive queue, ahead of a hole onto the out-of-order queue,
// which drains as the hole fills; and the pruning of that queue when memory runs short.
//
// Runs in the network bottom half, or from the backlog. The receive queue is also read by the
// reader, so it changes with interrupts masked.

#include "core/printk.h"
#include "network/neighbour.h"
#include "tcp_private.h"

namespace {

void quick_ack(tcp_control_block& block)
{
    block.ack_delay |= TCP_QUICK_ACK;
}

// Data arriving in order is taken as proof that the next hop is reachable, so its entry is stamped
// with the current tick. A sock may have no cached route, or a route without a neighbour, hence
// both tests.
void confirm_neighbour(sock& sk)
{
    if (sk.dst_cache && sk.dst_cache->neighbour)
        sk.dst_cache->neighbour->confirmed = jiffies;
}

// Takes over the buffer, which ends up either queued or freed. The queue is kept sorted by start
// sequence and searched from the tail: with 100 and 300 queued, a segment starting at 200 passes
// 300 and is linked after 100.
void queue_out_of_order(sock& sk, skbuff& buffer)
{
    tcp_control_block& tp = sk.tcp;
    tcp_segment_info& info = tcp_segment(buffer);
    ++tp.acks_pending;
    // Zero switches header prediction off while a hole exists; tcp_queue_data restores the pattern
    // once this queue is empty.
    tp.predict_flags = be32{};
    quick_ack(tp);
    if (sk.debug)
        printk("<7>out of order segment: rcv_next %X seq %X - %X\n", tp.rcv_next, info.seq,
               info.end_seq);
    if (tp.ofo_queue.empty()) {
        if (tp.use_sack) {
            tp.sack_count = 1;
            tp.sack_blocks[0] = {.start = info.seq, .end = info.end_seq};
        }
        skb_queue_tail(tp.ofo_queue, buffer);
        return;
    }
    for (skbuff* queued = skb_peek_tail(tp.ofo_queue); queued;
         queued = tp.ofo_queue.buffers.before(*queued)) {
        tcp_segment_info& other = tcp_segment(*queued);
        // For equal starts the longer segment wins. The new buffer is linked behind the old one
        // before that is unlinked, which keeps the position, and the SACK block is extended first
        // because that reads the old segment's end.
        if (other.seq == info.seq) {
            if (buffer.len >= queued->len) {
                if (tp.use_sack)
                    tcp_sack_extend_block(tp, *queued, buffer);
                skb_append(*queued, buffer);
                skb_unlink(*queued);
                kfree_skb(*queued);
            } else {
                kfree_skb(buffer);
            }
            return;
        }
        if (seq_before(other.seq, info.seq)) {
            skb_append(*queued, buffer);
            break;
        }
        // Nothing queued starts earlier, so the segment becomes the new head.
        if (queued == skb_peek(tp.ofo_queue)) {
            skb_queue_head(tp.ofo_queue, buffer);
            break;
        }
    }
    if (tp.use_sack)
        tcp_sack_add_block(sk, buffer);
}

} // namespace

// Relies on the sort order to stop at the first segment past rcv_next. With rcv_next 300 and
// 200-300, 250-400 and 500-600 queued, the first is freed, the second is moved and sets rcv_next
// to 400, and the third stays.
void tcp_ofo_drain(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    while (skbuff* head = skb_peek(tp.ofo_queue)) {
        tcp_segment_info& info = tcp_segment(*head);
        if (seq_after(info.seq, tp.rcv_next))
            return;
        skb_unlink(*head);
        if (!seq_after(info.end_seq, tp.rcv_next)) {
            if (sk.debug)
                printk("<7>ofo packet was already received \n");
            kfree_skb(*head);
            continue;
        }
        if (sk.debug)
            printk("<7>ofo requeuing : rcv_next %X seq %X - %X\n", tp.rcv_next, info.seq,
                   info.end_seq);
        if (tp.use_sack)
            tcp_sack_trim_block(tp, *head);
        skb_queue_tail(sk.receive_queue, *head);
        tp.rcv_next = info.end_seq;
        if (tcp_header_of(*head).flags & tcp_flag::fin)
            tcp_fin(*head, sk, tcp_header_of(*head));
    }
}

void tcp_queue_data(sock& sk, skbuff& buffer)
{
    tcp_control_block& tp = sk.tcp;
    tcp_segment_info& info = tcp_segment(buffer);
    u32 seq = info.seq;
    u32 end = info.end_seq;
    // With rcv_next at 1000, segments 1000-1100 and 900-1100 are in order, 900-1000 is old and
    // 1100-1200 leaves a hole. An overlapping segment is queued whole, so its start may lie before
    // the previous end.
    bool in_order =
        seq == tp.rcv_next || (seq_before(seq, tp.rcv_next) && seq_before(tp.rcv_next, end));
    if (in_order) {
        if (seq != tp.rcv_next && sk.debug)
            printk("<7>partial packet: rcv_next %X seq %X - %X\n", tp.rcv_next, seq, end);
        confirm_neighbour(sk);
        skb_queue_tail(sk.receive_queue, buffer);
        tp.rcv_next = end;
        const tcp_header& header = tcp_header_of(buffer);
        if (header.flags & tcp_flag::fin) {
            tcp_fin(buffer, sk, header);
        } else {
            ++tp.acks_pending;
            tcp_psh_rule(tp, buffer);
        }
        if (tp.use_sack && tp.sack_count)
            tcp_sack_trim_block(tp, buffer);
        // Needs the advanced rcv_next, since that decides which waiting segments now fit.
        tcp_ofo_drain(sk);
        if (tp.ofo_queue.empty())
            tp.predict_flags = tcp_prediction_pattern(tp);
        return;
    }
    if (!seq_after(end, tp.rcv_next)) {
        if (sk.debug)
            printk("<7>retransmit received: seq %X\n", seq);
        // The peer did not hear our acknowledgement: it gets one at once.
        quick_ack(tp);
        ++tp.acks_pending;
        kfree_skb(buffer);
        return;
    }
    queue_out_of_order(sk, buffer);
}

// Out-of-order data can be thrown away because rcv_next never covered it, so the peer still has to
// resend it. The result is -1 if the charge is still at least twice the buffer: for rcv_buf 65536,
// from 131072 on.
int prune_queue(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    if (sk.debug)
        printk("<7>prune_queue: c=%x\n", tp.copied);
    tcp_count(tcp_ext_counters.PruneCalled);
    bool freed = false;
    while (skbuff* last = skb_peek_tail(tp.ofo_queue)) {
        skb_unlink(*last);
        tcp_count(tcp_ext_counters.OfoPruned, last->len);
        kfree_skb(*last);
        freed = true;
    }
    // The blocks described the data just dropped and must not be reported any more.
    if (freed && tp.use_sack)
        tp.sack_count = 0;
    return sk.rcv_charged >= 2 * sk.rcv_buf ? -1 : 0;
}

// Returns 1 once tcp_queue_data has taken the buffer over; on 0 it was neither queued nor freed
// here.
int tcp_data(skbuff& buffer, sock& sk, u32 length)
{
    tcp_control_block& tp = sk.tcp;
    u32 size = tcp_header_of(buffer).length();
    if (buffer.len >= size)
        skb_pull(buffer, size);
    // `length` includes the TCP header: 120 with a 20-byte header leaves at most 100 bytes of
    // data, and anything beyond is cut off.
    if (buffer.len > length - size)
        skb_trim(buffer, length - size);
    // A bare acknowledgement has nothing to queue, but a FIN without data still takes up a
    // sequence number and must go on.
    if (!buffer.len && !(tcp_header_of(buffer).flags & tcp_flag::fin))
        return 0;
    if (sk.rcv_charged > sk.rcv_buf && prune_queue(sk) == -1)
        return 0;
    tcp_queue_data(sk, buffer);
    if (seq_before(tp.rcv_next, tp.copied)) {
        printk("<7>*** tcp:tcp_data bug acked < copied\n");
        tp.rcv_next = tp.copied;
    }
    // A dead sock has nobody to wake, yet the buffer is already queued, so the answer is still 1.
    if (sk.dead)
        return 1;
    if (sk.debug)
        printk("<7>Data wakeup.\n");
    if (sk.data_ready)
        sk.data_ready(sk, 0);
    return 1;
}
