// The sock of a connection that a listener accepted: a copy of the listener, set up as the
// handshake left it.
//
// Runs in the network bottom half; the copy is on no list and holds nothing of the listener's
// that the listener also frees.

#include "lib/string.h"
#include "tcp_private.h"

namespace {

void reset_generic(sock& child, sock& listener, open_request& request)
{
    child.proto_link = {};
    child.port_link = {};
    child.hash_link = {};
    child.bind_bucket = nullptr;
    child.state = sock_state::syn_recv;
    child.dest_port = request.peer_port;
    child.lock_owned = 0;
    wait_head_init(child.lock_waiters);
    child.rcv_charged = 0;
    child.snd_charged = 0;
    child.opt_charged = 0;
    skb_queue_head_init(child.receive_queue);
    skb_queue_head_init(child.write_queue);
    skb_queue_head_init(child.error_queue);
    child.backlog.reset();
    child.done = 0;
    child.async_owner = 0;
    child.write_space = tcp_wake_writer;
    child.err = 0;
    child.err_soft = 0;
    child.ack_backlog = 0;
    child.max_ack_backlog = TCP_LISTEN_LIMIT;
    child.priority = 0;
    child.timeout = 0;
    child.timer.link = {};
    child.timer.function = listener.timer.function;
    child.timer.data = &child;
    child.socket = nullptr;
    child.sleep = nullptr;
    child.dst_cache = nullptr;
    child.destroy = 0;
    child.dead = 0;
    child.detached = 0;
    // The memberships stay the listener's, which frees them.
    inet_area(child).mc_memberships = nullptr;
}

// The options the handshake settled: timestamps, selective acknowledgements and window scaling.
void take_negotiated_options(tcp_control_block& tp, const open_request& request)
{
    tp.use_timestamps = request.use_timestamps;
    tp.use_sack = request.use_sack;
    if (tp.use_sack)
        tp.sack_count = 0;
    tp.use_window_scale = request.use_window_scale;
    tp.window_clamp = request.window_clamp;
    tp.rcv_window = request.rcv_window;
    if (tp.use_window_scale) {
        tp.snd_scale = request.snd_scale;
        tp.rcv_scale = request.rcv_scale;
    } else {
        tp.snd_scale = tp.rcv_scale = 0;
        tp.window_clamp = std::min<u32>(tp.window_clamp, TCP_MAX_WINDOW);
    }
    if (tp.use_timestamps) {
        tp.ts_recent = request.ts_recent;
        tp.ts_recent_time = jiffies;
        tp.header_len = TCP_TIMESTAMP_HEADER;
    } else {
        tp.header_len = TCP_HEADER_MIN;
    }
}

void reset_tcp(sock& child, open_request& request, skbuff& buffer)
{
    tcp_control_block& tp = child.tcp;
    const tcp_header& header = tcp_header_of(buffer);
    tp.predict_flags = be32{};
    tp.rcv_next = tp.copied = tp.window_sent_at = tp.last_ack_sent = request.peer_isn + 1;
    tp.snd_next = tp.snd_unacked = tp.queued_seq = request.our_isn + 1;
    tp.srtt = 0;
    tp.ack_delay = 0;
    tp.snd_wl1 = request.peer_isn;
    tp.snd_wl2 = request.our_isn;
    tp.snd_window = tp.max_window = header.window.host();
    tp.pending = tcp_probe::none;
    tp.retransmits = 0;
    tp.cwnd = 2;
    tp.backoff = 0;
    tp.rttvar = tp.rto = TCP_TIMEOUT_INIT;
    tp.packets_out = tp.fack_count = tp.retrans_out = tp.recovery_point = 0;
    tp.ssthresh = TCP_NO_SSTHRESH;
    tp.cwnd_count = 0;
    tp.dup_acks = 0;
    tp.acks_pending = 0;
    tcp_init_timers(child);
    skb_queue_head_init(tp.ofo_queue);
    tp.unsent_head = nullptr;
    tp.resend_next = nullptr;
    tp.resend_done = 0;
    tp.got_timestamp = 0;
    tp.probes_sent = 0;
    tp.syn_seq = tp.fin_seq = request.peer_isn;
    tp.urgent_data = 0;
    tp.request_queue = nullptr;
    tp.request_queue_tail = &tp.request_queue;
    tp.request_count = 0;
    tp.mss_limit = request.mss;
    tp.last_seg_size = buffer.len >= TCP_DEFAULT_MSS ? buffer.len : 0;
    take_negotiated_options(tp, request);
}

} // namespace

sock* tcp_make_child_sock(sock& listener, open_request& request, skbuff& buffer)
{
    sock* child = sk_alloc(AF_INET, ALLOC_ATOMIC, false);
    if (!child)
        return nullptr;
    memcpy(static_cast<void*>(child), &listener, sizeof(sock));
    reset_generic(*child, listener, request);
    reset_tcp(*child, request, buffer);
    // The child inherits the keepalive flag, and is counted for it once, here.
    if (child->keepalive)
        tcp_slow_count_add(tcp_slow::keepalive, 1);
    return child;
}
