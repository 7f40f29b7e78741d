// Reshaping queued segments: a segment that is longer than the current size is split, and small
// segments are merged before a retransmission.
//
// Only segments of the write queue, under the user lock or in the bottom half. A segment whose data
// area is shared with a clone still in flight is never changed in place.

#include "cpu_board/checksum.h"
#include "lib/string.h"
#include "tcp_private.h"

int tcp_split_segment(sock& sk, skbuff& buffer, u32 length)
{
    if (length >= buffer.len)
        return 0;
    u32 tail = buffer.len - length;
    skbuff* second = sock_wmalloc(sk, tail + TCP_SEND_RESERVE, true, ALLOC_ATOMIC);
    if (!second)
        return -1;
    skb_reserve(*second, TCP_SEND_RESERVE);

    tcp_segment_info& first_info = tcp_segment(buffer);
    tcp_segment_info& info = tcp_segment(*second);
    info = first_info;
    info.seq = first_info.seq + length;
    info.end_seq = first_info.end_seq;
    info.sacked = 0;
    first_info.flags &= ~(tcp_flag::fin | tcp_flag::psh);
    if (info.flags & tcp_flag::urg) {
        if (first_info.urgent_ptr > length) {
            first_info.flags &= ~tcp_flag::urg;
            info.urgent_ptr = static_cast<u16>(first_info.urgent_ptr - length);
            first_info.urgent_ptr = 0;
        } else {
            info.flags &= ~tcp_flag::urg;
            info.urgent_ptr = 0;
        }
    } else {
        info.urgent_ptr = 0;
    }

    u8* to = skb_put(*second, tail);
    second->csum = csum_partial_copy(buffer.data + length, to, tail, 0);
    first_info.end_seq = info.seq;
    skb_trim(buffer, length);
    buffer.csum = tcp_checksum_data(buffer);
    info.when = first_info.when;
    skb_append(buffer, *second);
    return 0;
}

void tcp_merge_next_segment(sock& sk, skbuff& buffer, u32 mss)
{
    skbuff* next = sk.write_queue.buffers.after(buffer);
    if (!next)
        return;
    tcp_segment_info& info = tcp_segment(buffer);
    tcp_segment_info& next_info = tcp_segment(*next);
    if (skb_cloned(buffer) || skb_cloned(*next) || (info.flags & tcp_flag::urg) ||
        (next_info.sacked & tcp_sacked::acknowledged) || buffer.tailroom() < next->len ||
        buffer.len + next->len > mss)
        return;

    skb_unlink(*next);
    u32 old_length = buffer.len;
    u8* to = skb_put(buffer, next->len);
    if (old_length % 4) {
        memcpy(to, next->data, next->len);
        buffer.csum = tcp_checksum_data(buffer);
    } else {
        buffer.csum = csum_partial_copy(next->data, to, next->len, buffer.csum);
    }
    info.end_seq = next_info.end_seq;
    info.flags |= next_info.flags;
    if (info.flags & tcp_flag::urg)
        info.urgent_ptr = static_cast<u16>(old_length + next_info.urgent_ptr);
    tcp_control_block& tp = sk.tcp;
    skbuff* after = sk.write_queue.buffers.after(buffer);
    if (tp.unsent_head == next)
        tp.unsent_head = after;
    // The merged data goes out with this segment: the recovery pass goes on after it, and is done
    // when nothing sent is left there.
    if (tp.resend_next == next) {
        tp.resend_next = after == tp.unsent_head ? nullptr : after;
        if (!tp.resend_next)
            tp.resend_done = 1;
    }
    kfree_skb(*next);
    --tp.packets_out;
}
