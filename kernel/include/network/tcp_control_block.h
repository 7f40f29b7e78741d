// The TCP area of every sock: the state of one connection or listener.
//
// Only TCP touches it, from the socket calls under the sock's user lock and from the network
// bottom half while no task holds that lock; segments that arrive while one does wait on the
// sock's backlog. Sequence numbers compare modulo 2^32 through `seq_before` and
// `seq_after`.
#pragma once

#include "core/timer.h"
#include "lib/byte_order.h"
#include "network/skbuff.h"

struct open_request;
struct tcp_family_ops;

// Values of `tcp_control_block::pending`: the probe that is outstanding.
namespace tcp_probe {
constexpr u8 none = 0;
constexpr u8 keepalive = 5;
constexpr u8 zero_window = 8;
} // namespace tcp_probe

// Bits of `tcp_control_block::urgent_data`; a captured byte is in the low eight.
namespace tcp_urgent {
constexpr u32 captured = 0x100;
constexpr u32 pointer_seen = 0x200; // the byte has not arrived
constexpr u32 read = 0x400;
} // namespace tcp_urgent

constexpr u32 TCP_QUICK_ACK = 0x80000000; // in `ack_delay`: acknowledge at once
constexpr int TCP_SACK_BLOCKS = 4;

struct tcp_sack_block {
    u32 start;
    u32 end;
};

struct tcp_control_block {
    s32 header_len = 0; // of every segment but a SYN: 20, or 32 with timestamps
    be32 predict_flags; // the header pattern of the fast receive path, 0 to turn it off
    u32 rcv_next = 0;
    u32 snd_next = 0;
    u32 snd_unacked = 0;
    u32 last_rcv_time = 0;  // tick of the last acknowledgement processed
    u32 last_data_time = 0; // tick of the last data segment
    u32 srtt = 0;           // ticks x 8
    u32 ack_delay = 0;      // ticks, or with TCP_QUICK_ACK
    u32 snd_wl1 = 0;        // of the last window update: the peer's sequence number
    u32 snd_wl2 = 0;        // and acknowledgement number
    u32 snd_window = 0;     // bytes, scaled
    u32 max_window = 0;
    u32 pmtu_seen = 0; // from which `mss` was computed
    u16 mss = 0;
    u16 mss_limit = 0; // 0xffff for none
    u16 ip_options_len = 0;
    u8 pending = tcp_probe::none;
    u8 retransmits = 0; // timeouts in a row without progress
    u32 last_ack_sent = 0;
    u32 backoff = 0;
    u32 rttvar = 0; // ticks x 4
    u32 cwnd = 0;   // segments
    u32 rto = 0;    // ticks
    u32 packets_out = 0;
    u32 fack_count = 0; // segments from the head of the write queue; 0 outside SACK recovery
    u32 retrans_out = 0;
    u32 recovery_point = 0; // 0 for none
    u32 ssthresh = 0;       // segments
    u16 cwnd_count = 0;
    u8 dup_acks = 0;
    u8 acks_pending = 0;
    u16 requested_mss = 0; // by the option, 0 for none
    timer_entry retransmit_timer;
    timer_entry ack_timer;
    skbuff_queue ofo_queue; // out of order, ascending
    const tcp_family_ops* family_ops = nullptr;
    skbuff* unsent_head = nullptr; // in the write queue; null when all has been sent
    skbuff* resend_next = nullptr;
    u32 rcv_window = 0;     // bytes, as last advertised
    u32 window_sent_at = 0; // `rcv_next` then
    u32 queued_seq = 0;     // after the writer's last byte; a FIN counts as one
    u32 copied = 0;         // of the reader's next byte
    u8 use_timestamps = 0;
    u8 use_window_scale = 0;
    u8 use_sack = 0;
    u8 got_timestamp = 0;
    u8 snd_scale = 0; // 0 to 14
    u8 rcv_scale = 0;
    u8 resend_done = 0; // the recovery pass reached `unsent_head`
    u32 peer_tsval = 0;
    u32 peer_tsecr = 0;
    u32 ts_recent = 0;
    u32 ts_recent_time = 0;
    s32 sack_count = 0;
    tcp_sack_block sack_blocks[TCP_SACK_BLOCKS] = {}; // the most recent first
    timer_entry probe_timer;
    u32 window_clamp = 0;
    u32 probes_sent = 0;
    u32 syn_seq = 0;
    u32 fin_seq = 0; // after the peer's FIN
    u32 urgent_seq = 0;
    u32 urgent_data = 0;
    u32 last_seg_size = 0;
    u32 peer_mss_estimate = 0;
    // Of a listener: its requests in arrival order, and the link that points at the last one.
    open_request* request_queue = nullptr;
    open_request** request_queue_tail = nullptr;
    s32 request_count = 0; // without a child
};

constexpr bool seq_before(u32 first, u32 second)
{
    return static_cast<s32>(first - second) < 0;
}

constexpr bool seq_after(u32 first, u32 second)
{
    return seq_before(second, first);
}
