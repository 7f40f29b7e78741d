// Reading a received segment's options, the protection against wrapped sequence numbers with the
// timestamp to echo, and the test whether a segment lies in the receive window.
//
// Options sit at any offset and are read bytewise. Runs in the bottom half, or from the backlog.

#include "core/printk.h"
#include "network/utilities.h"
#include "tcp_private.h"

namespace {

// The four bytes that open the usual timestamp layout: two NOPs for alignment, then the option's
// kind and its length of 10.
constexpr u32 ALIGNED_TIMESTAMPS = (tcp_option::nop << 24) | (tcp_option::nop << 16) |
                                   (tcp_option::timestamp << 8) | tcp_option::timestamp_length;

u32 word_at(const u8* at)
{
    return load_unaligned<be32>(at).host();
}

// One segment's options as they are read, with what the segment allows them to set.
struct option_walk {
    sock* sk;
    tcp_control_block& block;
    // The segment size, window scale and SACK-permitted options count only in a SYN.
    bool syn;
    // When false, window scale, SACK-permitted and timestamps are passed over even if the peer
    // sent them.
    bool extended;
    bool saw_mss = false;

    void read(u8 kind, const u8* at, unsigned size);
    void mss(const u8* at);
    void window_scale(u8 shift);
};

void option_walk::mss(const u8* at)
{
    u16 value = load_unaligned<be16>(at + 2).host();
    if (!value)
        value = TCP_DEFAULT_MSS;
    // The limit only ever goes down: an offer of 1460 leaves a limit of 536 as it is.
    if (value < block.mss_limit)
        block.mss_limit = value;
    saw_mss = true;
}

void option_walk::window_scale(u8 shift)
{
    block.use_window_scale = 1;
    if (shift > TCP_MAX_SHIFT) {
        if (net_ratelimit())
            printk("tcp_parse_options: Illegal window scaling value %d >14 received.\n", shift);
        // A larger shift is cut to the maximum and scaling stays on, since the peer did offer it.
        shift = TCP_MAX_SHIFT;
    }
    block.snd_scale = shift;
}

// Reads one option of a kind and size already checked to fit.
void option_walk::read(u8 kind, const u8* at, unsigned size)
{
    switch (kind) {
    case tcp_option::mss:
        if (size == tcp_option::mss_length && syn)
            mss(at);
        break;
    case tcp_option::window_scale:
        if (size == tcp_option::window_scale_length && syn && extended && sysctl_tcp_window_scaling)
            window_scale(at[2]);
        break;
    case tcp_option::sack_permitted:
        if (size == tcp_option::sack_permitted_length && syn && sysctl_tcp_sack && extended) {
            block.use_sack = 1;
            block.sack_count = 0;
        }
        break;
    case tcp_option::sack:
        // Each block takes 8 bytes after the kind and size bytes: a size of 10 holds one block, 34
        // holds four, and 12 is ignored. Without a sock there is no sent data to mark.
        if (size >= 10 && (size & 7) == 2 && sysctl_tcp_sack && sk && !syn)
            tcp_mark_sacked(*sk, at + 2, static_cast<int>((size - 2) / 8));
        break;
    case tcp_option::timestamp:
        if (size == tcp_option::timestamp_length && sysctl_tcp_timestamps && extended) {
            block.use_timestamps = 1;
            block.got_timestamp = 1;
            block.peer_tsval = word_at(at + 2);
            block.peer_tsecr = word_at(at + 6);
        }
        break;
    default:
        break;
    }
}

} // namespace

void tcp_parse_options(sock* sk, const tcp_header& header, tcp_control_block& block,
                       bool no_extended)
{
    // Cleared first so that the timestamp of an earlier segment is not taken for one in this
    // header.
    block.got_timestamp = 0;
    const u8* at = header.options();
    int left = static_cast<int>(header.length()) - static_cast<int>(TCP_HEADER_MIN);
    option_walk walk{.sk = sk,
                     .block = block,
                     .syn = (header.flags & tcp_flag::syn) != 0,
                     .extended = !no_extended};
    while (left > 0) {
        u8 kind = *at;
        if (kind == tcp_option::end)
            return;
        if (kind == tcp_option::nop) {
            ++at;
            --left;
            continue;
        }
        // Every option but END and NOP has a size byte, which must still lie inside the header.
        if (left < 2)
            return;
        unsigned size = at[1];
        // A size of 0 would keep the loop in place for ever, and one beyond `left` would read past
        // the options. Options read before this point stay in effect.
        if (size < 2 || size > static_cast<unsigned>(left))
            return;
        walk.read(kind, at, size);
        at += size;
        left -= static_cast<int>(size);
    }
    if (walk.syn && !walk.saw_mss)
        block.mss_limit = TCP_DEFAULT_MSS;
}

// False when the segment failed and was dealt with here.
bool tcp_fast_parse_and_paws(sock& sk, skbuff& buffer, tcp_header& header, u32 length)
{
    tcp_control_block& tp = sk.tcp;
    // A connection whose own headers carry no options does not use timestamps, so there is nothing
    // to read or check.
    if (tp.header_len == static_cast<s32>(TCP_HEADER_MIN))
        return true;
    unsigned size = header.length();
    if (size == TCP_HEADER_MIN) {
        tp.got_timestamp = 0;
    } else if (size == TCP_TIMESTAMP_HEADER && word_at(header.options()) == ALIGNED_TIMESTAMPS) {
        tp.got_timestamp = 1;
        // The first word holds the NOPs, kind and length, so the peer's value is at offset 4 and
        // the echoed one at 8. This spares the walk over the options for the common layout.
        tp.peer_tsval = word_at(header.options() + 4);
        tp.peer_tsecr = word_at(header.options() + 8);
    } else {
        tcp_parse_options(&sk, header, tp, false);
    }
    if (!tp.got_timestamp)
        return true;

    tcp_segment_info& info = tcp_segment(buffer);
    bool stale_record = jiffies - tp.ts_recent_time > TCP_PAWS_AGE;
    // With ts_recent at 500, data stamped 480 is taken for an old duplicate whose sequence numbers
    // only seem to fit; it is acknowledged and dropped. A segment without data passes, and so does
    // a reset, though that one is counted as an error.
    if (seq_before(tp.peer_tsval, tp.ts_recent) && length != size && !stale_record) {
        tcp_count(tcp_counters.InErrs);
        if (!(header.flags & tcp_flag::rst)) {
            tcp_send_ack_now(sk);
            kfree_skb(buffer);
            return false;
        }
    }
    // A record too old to judge by is replaced by what the peer sends now.
    if (stale_record ||
        (!seq_before(info.end_seq, tp.last_ack_sent - static_cast<u32>(sk.rcv_buf)) &&
         !seq_after(info.seq, tp.window_sent_at + tp.rcv_window) &&
         !seq_before(tp.peer_tsval, tp.ts_recent))) {
        // Apart from a stale record, the value moves only forward and only for a segment near the
        // window, so a stray segment cannot set what later ones are judged by.
        tp.ts_recent = tp.peer_tsval;
        tp.ts_recent_time = jiffies;
    }
    return true;
}

int tcp_segment_acceptable(const tcp_control_block& block, u32 seq, u32 end_seq)
{
    u32 right = block.window_sent_at + block.rcv_window;
    // Some part must lie in the window. With window_sent_at 1000, rcv_window 500 and rcv_next 1200
    // the right edge is 1500: 1100 to 1300 passes, 1500 to 1600 does not.
    if (block.rcv_window && seq_after(end_seq, block.rcv_next) && seq_before(seq, right))
        return 1;
    // An empty segment exactly at the right edge is still taken, also when the window is closed.
    return seq == end_seq && seq == right;
}

bool tcp_receive_acceptable(const tcp_control_block& block, u32 seq, u32 end_seq)
{
    // This lets in a bare ACK at rcv_next: in an open window its end_seq is not after rcv_next, so
    // the general test would refuse it. With the window closed only an empty segment passes.
    if (seq == block.rcv_next)
        return block.rcv_window || seq == end_seq;
    return tcp_segment_acceptable(block, seq, end_seq);
}
