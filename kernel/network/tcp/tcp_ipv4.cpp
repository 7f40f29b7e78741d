// TCP over IPv4: the receive routine for protocol 6, the per-sock dispatch (also run for segments
// that waited on a locked sock's backlog), resets and bare replies for segments without a sock, the
// checksum, the active open, ICMP errors and the route check before a retransmission.
//
// Everything but connect runs in the network bottom half. Connect runs in the caller's task.

#include "core/printk.h"
#include "core/task.h"
#include "cpu_board/checksum.h"
#include "network/icmp.h"
#include "network/inet_protocol.h"
#include "network/ip.h"
#include "network/ip_output.h"
#include "network/ip_route.h"
#include "network/netdevice.h"
#include "network/tcp_setup.h"
#include "tcp_private.h"
#include "terminals/random.h"

namespace {

constexpr u8 TCP_PROTOCOL = 6;
constexpr u32 SYN_BUFFER = TCP_SEND_RESERVE;
constexpr u32 FRAGMENTING_MTU_FLOOR = 576;
// This is the number of TCP header bytes a quote must hold before its flags can be read: the flags
// byte is at offset 13, so 14.
constexpr unsigned QUOTED_FLAGS_END = offsetof(tcp_header, flags) + 1;
constexpr unsigned QUOTED_BYTES_KNOWN = 8; // what every quote holds of the header
// Word 8 is byte offset 16, where the TCP header keeps its checksum.
constexpr unsigned CHECKSUM_WORD = 8;      // of the header, in 16-bit words

// Set at the first connect with a zero family, so the message appears once and not for each such
// call.
bool missing_family_logged;

ip_header& network_header_of(skbuff& buffer)
{
    return *reinterpret_cast<ip_header*>(buffer.network_header);
}

// Adds up the pseudo header as raw 16-bit words in network order, so that the result can be joined
// with a sum over the segment's bytes. It is returned unfolded: six words make at most 6 * 0xffff,
// which fits easily in 32 bits.
u32 pseudo_sum(be32 source, be32 destination, u32 length)
{
    u32 sum = 0;
    sum += source.raw() & 0xffff;
    sum += source.raw() >> 16;
    sum += destination.raw() & 0xffff;
    sum += destination.raw() >> 16;
    sum += to_be16(TCP_PROTOCOL).raw();
    sum += to_be16(static_cast<u16>(length)).raw();
    return sum;
}

// Brings a 32-bit sum down to 16 bits with the carries added back in. One pass may leave a carry:
// 0xffffffff gives 0x1fffe, and only the second pass gives 0xffff.
u16 fold(u32 sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u16>(sum);
}

// A bare segment in answer to `received`, sent from the control socket back along its path.
void send_reply(skbuff& received, const tcp_header& header)
{
    // Without a control socket nothing is sent, and the counter does not move either.
    if (!tcp_control_socket || !tcp_control_socket->sock)
        return;
    const ip_header& ip = network_header_of(received);
    control_reply_parts parts = {};
    parts.pieces[0] = {.address = &header, .length = TCP_HEADER_MIN};
    parts.count = 1;
    // The addresses are those of the received segment and not swapped for the reply; an addition
    // gives the same sum in either order.
    parts.checksum = pseudo_sum(ip.source, ip.destination, TCP_HEADER_MIN);
    parts.checksum_index = CHECKSUM_WORD;
    ip_send_control_reply(*tcp_control_socket->sock, received, parts, TCP_HEADER_MIN);
    tcp_count(tcp_counters.OutSegs);
}

// A buffer marked unnecessary passes without a sum. One marked to_compute has its bytes summed
// here first, and in any other state buffer.csum is taken as the sum already made.
bool checksum_good(skbuff& buffer, u32 length)
{
    const ip_header& ip = network_header_of(buffer);
    switch (buffer.csum_state) {
    case checksum_state::unnecessary:
        return true;
    case checksum_state::to_compute:
        buffer.csum = csum_partial(buffer.data, length, 0);
        [[fallthrough]];
    default:
        return fold(buffer.csum + pseudo_sum(ip.source, ip.destination, length)) == 0xffff;
    }
}

// Here `length` counts the TCP header and the data. On each path the buffer is either freed here
// or handed on to a backlog or a sock, so the caller must not touch it afterwards.
int tcp_v4_receive(skbuff& buffer, unsigned length)
{
    if (buffer.pkt_class != packet_class::host) {
        kfree_skb(buffer);
        return 0;
    }
    // Moves the start of the data up to the TCP header, which the checksum and all the lengths
    // below are counted from.
    u32 distance = buffer.transport_header - buffer.data;
    skb_pull(buffer, distance);
    tcp_count(tcp_counters.InSegs);
    auto& header = *reinterpret_cast<tcp_header*>(buffer.data);
    // A header length outside the segment would make every later offset read past it.
    if (length < TCP_HEADER_MIN || header.length() < TCP_HEADER_MIN || header.length() > length ||
        !checksum_good(buffer, length)) {
        tcp_count(tcp_counters.InErrs);
        kfree_skb(buffer);
        return 0;
    }
    // Cuts off whatever follows the segment, such as link padding, because tcp_v4_socket_receive
    // takes buffer.len as the segment length.
    skb_trim(buffer, std::min<u32>(buffer.len, length));

    sock_lookup_fields* owner = tcp_v4_lookup_segment(buffer, header);
    if (!owner) {
        tcp_v4_send_reset(buffer);
        kfree_skb(buffer);
        return 0;
    }
    tcp_segment_info& info = tcp_segment(buffer);
    info.seq = header.seq.host();
    // SYN and FIN each take up one sequence number. With seq 1000, length 120, a 20-byte header
    // and FIN set, end_seq is 1000 + 1 + 120 - 20 = 1101.
    info.end_seq = info.seq + ((header.flags & tcp_flag::syn) ? 1 : 0) +
                   ((header.flags & tcp_flag::fin) ? 1 : 0) + length - header.length();
    info.ack_seq = header.ack_seq.host();
    info.sacked = 0;

    // A time-wait owner is a bucket and not a full sock, so this has to be settled before sock_of.
    // A true result from tcp_timewait_segment asks for a reset; the buffer is freed here in either
    // case.
    if (owner->is_time_wait()) {
        if (tcp_timewait_segment(tw_bucket_of(*owner), buffer, header))
            tcp_v4_send_reset(buffer);
        kfree_skb(buffer);
        return 0;
    }
    sock& sk = sock_of(*owner);
    // While a task owns the sock its state may be halfway through a change, so the segment waits.
    // Its tcp_segment_info is already filled in, ready for the later dispatch.
    if (sk.lock_owned) {
        tcp_backlog_add(sk, buffer);
        return 0;
    }
    return tcp_v4_socket_receive(sk, buffer);
}

void tcp_v4_icmp_error(skbuff& buffer, u8* data);

// Gives the errno as a positive number, or 0 for a type that is not reported. For dest_unreachable
// the code indexes a table, so the caller must have checked it against icmp_unreachable::highest.
int icmp_error_number(u8 type, u8 code)
{
    switch (type) {
    case icmp_type::parameter_problem:
        return EPROTO;
    case icmp_type::time_exceeded:
        return EHOSTUNREACH;
    case icmp_type::dest_unreachable:
        return icmp_error_map[code].error;
    default:
        return 0;
    }
}

// What an ICMP error quotes of the segment it is about: the ports and sequence number always, the
// flags when the quote reaches them.
struct quoted_segment {
    // The quoted segment was sent from here, so source_port is the local port and dest_port the
    // peer's.
    be16 source_port;
    be16 dest_port;
    u32 seq;
    bool reaches_flags;
    // Zero when the quote stops short, so test reaches_flags before drawing anything from a clear
    // bit.
    u8 flags;
};

// The caller must have made sure of 8 bytes behind the quoted IP header, which hold both ports and
// the sequence number. Loads are unaligned because the quote may start at any address.
quoted_segment read_quote(const ip_header& quoted, u32 quoted_length)
{
    const u8* segment = reinterpret_cast<const u8*>(&quoted) + quoted.length();
    // The quoted length includes the IP header: with one of 20 bytes the flags need 34 bytes, and
    // a minimal quote of 28 does not reach them.
    bool reaches_flags = quoted_length >= quoted.length() + QUOTED_FLAGS_END;
    return {.source_port = load_unaligned<be16>(segment + offsetof(tcp_header, source)),
            .dest_port = load_unaligned<be16>(segment + offsetof(tcp_header, dest)),
            .seq = load_unaligned<be32>(segment + offsetof(tcp_header, seq)).host(),
            .reaches_flags = reaches_flags,
            .flags = reaches_flags ? segment[offsetof(tcp_header, flags)] : u8{0}};
}

// A source quench halves the congestion window, as a loss would.
void slow_down(tcp_control_block& tp)
{
    // The peer's window in segments; the test keeps an mss of zero from dividing.
    u32 window_segments = tp.snd_window / (tp.mss ? tp.mss : 1);
    // With cwnd 10, a window of 8760 and an mss of 1460, the smaller value is 6 segments and the
    // new threshold 3. It does not fall below 2.
    tp.ssthresh = std::max<u32>(std::min(tp.cwnd, window_segments) / 2, 2);
    tp.cwnd = tp.ssthresh;
    tp.cwnd_count = 0;
    tp.recovery_point = tp.snd_next;
}

void shrink_to_path_mtu(sock& sk, const icmp_header& icmp)
{
    // A sock in use by a task is left alone, as its segment size and send queue must not change
    // under that task. A listener or a sock without a route has nothing to adjust.
    if (sk.state == sock_state::listen || sk.lock_owned || !sk.dst_cache)
        return;
    route_update_pmtu(*sk.dst_cache, icmp.next_hop_mtu());
    // The route is updated whatever the sock's own setting, and its resulting pmtu is what counts,
    // not the figure in the message. With pmtu_seen at 1500, a route now at 1400 goes on to a new
    // segment size, while one still at 1500 stops here.
    if (inet_area(sk).pmtu_mode != pmtu_discovery::dont && sk.dst_cache->pmtu < sk.tcp.pmtu_seen) {
        tcp_mss_from_pmtu(sk, sk.dst_cache->pmtu);
        tcp_resend_oversized(sk);
    }
}

// An error about a SYN-ACK of a listener drops the request, or reaches the connection it made;
// null when nothing is to hear of it.
sock* request_error_target(sock& listener, const ip_header& quoted, const quoted_segment& segment)
{
    // A SYN-ACK carries both flags, so a quote that shows neither cannot be about one.
    if (segment.reaches_flags && !(segment.flags & (tcp_flag::syn | tcp_flag::ack)))
        return nullptr;
    // The list of requests may be in use by the task that owns the listener, so the error is
    // counted and dropped.
    if (listener.lock_owned) {
        tcp_count(tcp_ext_counters.LockDroppedIcmps);
        return nullptr;
    }
    tcp_control_block& tp = listener.tcp;
    open_request** link = nullptr;
    // The quote is of an outgoing segment: its destination is the peer, and so goes where
    // tcp_v4_socket_receive passes the source of a received one.
    open_request* request =
        tcp_v4_find_request(tp, quoted.destination, quoted.source, segment.dest_port, link);
    if (!request)
        return nullptr;
    // The SYN-ACK was sent with our_isn as its sequence number; any other number belongs to a
    // different segment.
    if (segment.seq != request->our_isn) {
        tcp_count(tcp_ext_counters.OutOfWindowIcmps);
        return nullptr;
    }
    // The handshake has already produced a sock, so the error is for that sock and the request
    // stays.
    if (request->child)
        return request->child;
    // The link found by the lookup is needed to take the request out of the list. Both counts then
    // go down, and the request's own release must run before its memory goes back to the cache.
    tcp_unlink_request(tp, *request, link);
    --tp.request_count;
    tcp_slow_count_add(tcp_slow::synack, -1);
    request->ops->release(*request);
    tcp_request_cache.destroy(request);
    return nullptr;
}

// A connection being opened fails at once; an open one hears of the error only if it asked to.
void report_error(sock& sk, const ip_header& quoted, const quoted_segment& segment, int error)
{
    sock* target = &sk;
    switch (sk.state) {
    case sock_state::syn_sent:
    case sock_state::syn_recv:
        // During the open the segment of interest is the one with SYN. If the quote shows that SYN
        // was not set, the error does not end the attempt.
        if (segment.reaches_flags && !(segment.flags & tcp_flag::syn))
            return;
        tcp_count(tcp_counters.AttemptFails);
        sk.err = error;
        sk.detached = 1;
        if (sk.error_report)
            sk.error_report(sk);
        return;
    case sock_state::listen:
        // The listener itself does not get the error: the target becomes the sock its request
        // created, or there is none.
        target = request_error_target(sk, quoted, segment);
        if (!target)
            return;
        break;
    default:
        break;
    }
    if (inet_area(*target).recv_errors) {
        target->err = error;
        if (target->error_report)
            target->error_report(*target);
    } else {
        // Kept on the sock without a call to error_report, so the connection carries on.
        target->err_soft = error;
    }
}

void tcp_v4_icmp_error(skbuff& buffer, u8* data)
{
    auto& quoted = *reinterpret_cast<ip_header*>(data);
    u32 quoted_length = buffer.tail - data;
    // Behind a 20-byte IP header this asks for 28 bytes, the least that read_quote can work with.
    if (quoted_length < quoted.length() + QUOTED_BYTES_KNOWN) {
        tcp_count(icmp_counters.InErrors);
        return;
    }
    quoted_segment segment = read_quote(quoted, quoted_length);
    s32 ifindex = buffer.dev ? buffer.dev->ifindex : 0;
    // The remote end comes first in the lookup. For a quoted outgoing segment that is its
    // destination, so both pairs are passed the other way round from tcp_v4_lookup_segment.
    sock_lookup_fields* owner = tcp_v4_lookup(quoted.destination, segment.dest_port, quoted.source,
                                              segment.source_port, ifindex);
    if (!owner || owner->is_time_wait()) {
        tcp_count(icmp_counters.InErrors);
        return;
    }
    sock& sk = sock_of(*owner);
    tcp_control_block& tp = sk.tcp;
    // An error is believed only if it quotes a sequence number from snd_unacked to snd_next; older
    // ones are about data already acknowledged. A listener has sent no such data, and its requests
    // are compared with our_isn later.
    if (sk.state != sock_state::listen &&
        (seq_before(segment.seq, tp.snd_unacked) || seq_after(segment.seq, tp.snd_next))) {
        tcp_count(tcp_ext_counters.OutOfWindowIcmps);
        return;
    }
    const icmp_header& icmp = icmp_header_of(buffer);
    if (icmp.type == icmp_type::source_quench) {
        slow_down(tp);
        return;
    }
    if (icmp.type == icmp_type::dest_unreachable) {
        // The code comes from the network and indexes icmp_error_map further on, so one beyond the
        // table ends here.
        if (icmp.code > icmp_unreachable::highest)
            return;
        // This only calls for smaller segments and is no failure, so it never gets to
        // report_error.
        if (icmp.code == icmp_unreachable::fragmentation_needed) {
            shrink_to_path_mtu(sk, icmp);
            return;
        }
    }
    if (int error = icmp_error_number(icmp.type, icmp.code))
        report_error(sk, quoted, segment, error);
}

} // namespace

constinit inet_protocol_handler tcp_protocol = {
    .receive = tcp_v4_receive,
    .error = tcp_v4_icmp_error,
    .next = nullptr,
    .protocol = TCP_PROTOCOL,
    .copy = 0,
    .data = nullptr,
    .name = "TCP",
};

int tcp_v4_transmit(skbuff& buffer)
{
    ip_send_segment(buffer);
    return 0;
}

// The segment was received, so its source is the remote end and its destination the local one.
sock_lookup_fields* tcp_v4_lookup_segment(skbuff& buffer, const tcp_header& header)
{
    const ip_header& ip = network_header_of(buffer);
    return tcp_v4_lookup(ip.source, header.source, ip.destination, header.dest,
                         buffer.dev ? buffer.dev->ifindex : 0);
}

void tcp_charge_to(sock& sk, skbuff& buffer)
{
    // The previous owner's destructor runs first, so that its claim on the buffer ends before this
    // sock's begins.
    if (buffer.destructor)
        buffer.destructor(buffer);
    buffer.sock = &sk;
    buffer.destructor = sock_rfree;
    // Adding to rcv_charged is a read followed by a write; interrupts stay masked until the
    // function returns so that no other change to it gets lost in between.
    brief_interrupt_guard masked;
    sk.rcv_charged += static_cast<s32>(buffer.truesize);
}

// A waiting buffer belongs to no sock and is not counted in rcv_charged. Clearing the destructor
// keeps it from running a second time when tcp_v4_socket_receive charges the buffer later.
void tcp_backlog_add(sock& sk, skbuff& buffer)
{
    if (buffer.destructor)
        buffer.destructor(buffer);
    buffer.destructor = nullptr;
    buffer.sock = nullptr;
    sk.backlog.push_back(buffer);
}

// Returns 0 in every case. The receive routines called here answer nonzero when the segment
// deserves a reset; the buffer is then still held here and is freed after the reset has been built
// from it.
int tcp_v4_socket_receive(sock& sk, skbuff& buffer)
{
    tcp_charge_to(sk, buffer);
    tcp_header& header = tcp_header_of(buffer);
    u32 length = buffer.len;
    if (sk.state == sock_state::established) {
        if (tcp_receive_established(sk, buffer, header, length)) {
            tcp_v4_send_reset(buffer);
            kfree_skb(buffer);
        }
        return 0;
    }
    sock* target = &sk;
    if (sk.state == sock_state::listen) {
        // A listener has no connection to reset, so a reset can concern only one of its pending
        // requests.
        if (header.flags & tcp_flag::rst) {
            tcp_v4_reset_request(sk, buffer);
            kfree_skb(buffer);
            return 0;
        }
        // The segment may continue a handshake in progress. tcp_check_request then names the sock
        // to go on with, or gives null when nothing is left to do but free the buffer; without a
        // request the listener itself goes on.
        if (header.flags & (tcp_flag::syn | tcp_flag::ack)) {
            open_request** link = nullptr;
            const ip_header& ip = network_header_of(buffer);
            open_request* request =
                tcp_v4_find_request(sk.tcp, ip.source, ip.destination, header.source, link);
            if (request)
                target = tcp_check_request(sk, buffer, *request);
        }
        if (!target) {
            kfree_skb(buffer);
            return 0;
        }
        // The caller looked at the listener's lock only. The sock made from the request has its
        // own, and a task may already hold it.
        if (target != &sk && target->lock_owned) {
            tcp_backlog_add(*target, buffer);
            return 0;
        }
    }
    if (tcp_receive_other_states(*target, buffer, header, length)) {
        tcp_v4_send_reset(buffer);
        kfree_skb(buffer);
    }
    return 0;
}

void tcp_v4_send_reset(skbuff& buffer)
{
    const tcp_header& header = tcp_header_of(buffer);
    // A reset is never answered with a reset, or two ends could go on resetting each other without
    // end.
    if (header.flags & tcp_flag::rst)
        return;
    // Only a segment routed to this host gets an answer, so one sent to a broadcast or multicast
    // address draws none.
    if (!buffer.dst || route_of(*buffer.dst).type != route_type::local)
        return;
    tcp_header reply = {};
    reply.source = header.dest;
    reply.dest = header.source;
    // The header length is kept in 32-bit words in the upper four bits: 20 / 4 = 5, stored as
    // 0x50.
    reply.data_offset = (TCP_HEADER_MIN / 4) << 4;
    reply.flags = tcp_flag::rst;
    if (header.flags & tcp_flag::ack) {
        // The peer accepts a reset that starts at the number it has acknowledged, so that number
        // is used and the reset carries no ACK.
        reply.seq = header.ack_seq;
    } else {
        // With no acknowledgement to go by, seq stays zero and the reset acknowledges the segment
        // instead. A SYN counts as one: for a SYN with seq 5000 the reply carries 5001.
        reply.flags |= tcp_flag::ack;
        u32 ack = header.seq.host();
        if (header.flags & tcp_flag::syn)
            ++ack;
        reply.ack_seq = to_be32(ack);
    }
    send_reply(buffer, reply);
    tcp_count(tcp_counters.OutRsts);
}

// Built from the segment and the bucket's rcv_next alone, as there is no sock left to ask. The
// window field stays zero.
void tcp_v4_send_timewait_ack(skbuff& buffer, u32 rcv_next)
{
    const tcp_header& header = tcp_header_of(buffer);
    tcp_header reply = {};
    reply.source = header.dest;
    reply.dest = header.source;
    reply.data_offset = (TCP_HEADER_MIN / 4) << 4;
    reply.flags = tcp_flag::ack;
    reply.seq = header.ack_seq;
    reply.ack_seq = to_be32(rcv_next);
    send_reply(buffer, reply);
}

void tcp_v4_set_checksum(sock& sk, tcp_header& header, int length, skbuff& buffer)
{
    // The field lies within the bytes summed below, so an old value would spoil the result.
    header.check = 0;
    // The `length` here covers header and data, while csum_partial below reads the header only;
    // the data's share comes from buffer.csum.
    u32 sum = pseudo_sum(sk.saddr, sk.dest_addr, static_cast<u32>(length));
    sum = csum_partial(&header, header.length(), sum);
    header.check = static_cast<u16>(~fold(sum + (buffer.csum & 0xffff) + (buffer.csum >> 16)));
}

namespace {

// The route of a connection, held in the sock: looked up again once the source is known.
int connect_route(sock& sk, be32 next_hop, u8 tos)
{
    route_cache_entry* route = nullptr;
    if (int error = ip_route_output(route, next_hop, sk.saddr, tos, sk.bound_ifindex))
        return error;
    if (!next_hop || !sk.saddr) {
        // Both addresses are copied before the reference is dropped, since the entry may go away
        // after that.
        be32 destination = route->destination;
        be32 source = route->source;
        drop_reference(*route);
        if (int error = ip_route_output(route, destination, source, tos, sk.bound_ifindex))
            return error;
    }
    // A connection has exactly one peer, so a broadcast or multicast route is refused.
    if (route->flags & (route_flag::broadcast | route_flag::multicast)) {
        drop_reference(*route);
        return -ENETUNREACH;
    }
    if (sk.dst_cache)
        drop_reference(*sk.dst_cache);
    // The reference from the lookup passes to the sock. Every error return above leaves the sock's
    // previous route in place.
    sk.dst_cache = route;
    return 0;
}

// The first sequence number and the segment size limit of a connection whose tuple is settled.
void set_connect_limits(sock& sk, const inet_sock_area& inet, const route_cache_entry& route)
{
    tcp_control_block& tp = sk.tcp;
    // The number is derived from both addresses and both ports, so it has to wait until
    // tcp_v4_unique_tuple has accepted them.
    tp.queued_seq = secure_tcp_sequence_number(sk.saddr.raw(), sk.dest_addr.raw(),
                                               sk.src_port.raw(), sk.dest_port.raw());
    tp.ip_options_len = inet.options ? inet.options->length : 0;
    tp.mss_limit = TCP_NO_MSS_LIMIT;
    // If packets may be fragmented and the path leads through a gateway, a smaller network further
    // on could split them. The limit is then the larger of requested_mss and TCP_DEFAULT_MSS.
    if (!ip_dont_fragment(sk, route) && route.pmtu > FRAGMENTING_MTU_FLOOR &&
        route.destination != route.gateway)
        tp.mss_limit = std::max<u16>(tp.requested_mss, TCP_DEFAULT_MSS);
}

} // namespace

int tcp_v4_connect(sock& sk, const socket_address* address, int length)
{
    if (sk.state != sock_state::close)
        return -EISCONN;
    // A peer address already set means that a connect was begun before. The length is checked
    // before any field of the address is read.
    if (sk.dest_addr || length < static_cast<int>(sizeof(inet_socket_address)))
        return -EINVAL;
    const auto& to = inet_address_of(*address);
    if (to.family != AF_INET) {
        if (to.family)
            return -EAFNOSUPPORT;
        if (!missing_family_logged) {
            missing_family_logged = true;
            printk("<7>%s forgot to set AF_INET in tcp_v4_connect\n", current->comm);
        }
    }
    inet_sock_area& inet = inet_area(sk);
    be32 next_hop = to.address;
    // With source routing, packets first go to first_hop while the connection's peer remains
    // to.address. That address must be given, because the route found is the one to the hop and
    // cannot supply it.
    if (inet.options && inet.options->source_route) {
        if (!to.address)
            return -EINVAL;
        next_hop = inet.options->first_hop;
    }
    u8 tos = static_cast<u8>((inet.tos & ROUTE_TOS_MASK) | sk.local_route);
    if (int error = connect_route(sk, next_hop, tos))
        return error;
    route_cache_entry* route = &route_of(*sk.dst_cache);

    // Allocated before the addresses are set, so that a failure here leaves no tuple to undo. The
    // call may sleep, which is allowed in the caller's task.
    skbuff* syn = sock_wmalloc(sk, SYN_BUFFER, false, ALLOC_KERNEL);
    if (!syn)
        return -ENOBUFS;
    sk.dest_port = to.port;
    // A zero address in the call is replaced by the destination that routing chose.
    sk.dest_addr = (inet.options && inet.options->source_route) ? to.address : route->destination;
    if (!sk.saddr)
        sk.saddr = route->source;
    sk.rcv_saddr = sk.saddr;
    if (!tcp_v4_unique_tuple(sk)) {
        kfree_skb(*syn);
        // Cleared again because a nonzero dest_addr would make the next connect on this sock fail
        // with EINVAL.
        sk.dest_addr = be32{};
        return -EADDRNOTAVAIL;
    }
    set_connect_limits(sk, inet, *route);
    tcp_start_connect(sk, *syn, route->pmtu);
    return 0;
}

namespace {

// A route to `destination` from whatever source routing picks now, found as connect finds one.
route_cache_entry* fresh_route(sock& sk, be32 destination, u8 tos)
{
    route_cache_entry* route = nullptr;
    if (ip_route_output(route, destination, be32{}, tos, sk.bound_ifindex))
        return nullptr;
    be32 found_destination = route->destination;
    be32 found_source = route->source;
    drop_reference(*route);
    if (ip_route_output(route, found_destination, found_source, tos, sk.bound_ifindex))
        return nullptr;
    return route;
}

void log_shift(be32 from, be32 to)
{
    u32 old = from.host();
    u32 now = to.host();
    printk("<6>tcp_v4_rebuild_header(): shifting sk->saddr from %d.%d.%d.%d to %d.%d.%d.%d\n",
           old >> 24, old >> 16 & 0xff, old >> 8 & 0xff, old & 0xff, now >> 24, now >> 16 & 0xff,
           now >> 8 & 0xff, now & 0xff);
}

// While the SYN is unanswered, a connect whose source address went away (a dial-up link that came
// back with a new one) moves to the address that routing gives now. 1 when that was decided here.
bool take_new_source(sock& sk, route_cache_entry& old)
{
    u8 tos = static_cast<u8>((inet_area(sk).tos & ROUTE_TOS_MASK) | sk.local_route);
    route_cache_entry* fresh = fresh_route(sk, old.destination, tos);
    if (!fresh)
        return false;
    // Routing still picks the same source, so the old route stays and the new reference is given
    // back.
    if (fresh->source == old.source) {
        drop_reference(*fresh);
        return false;
    }
    sk.dst_cache = fresh;
    drop_reference(old);
    // A sock without a local address cannot be moved; true ends the rebuild in the caller.
    if (!sk.saddr || !sk.rcv_saddr) {
        printk("<4>tcp_v4_rebuild_header(): not valid sock addrs: saddr=%08lX rcv_saddr=%08lX\n",
               static_cast<unsigned long>(sk.saddr.host()),
               static_cast<unsigned long>(sk.rcv_saddr.host()));
        return true;
    }
    // The route is replaced but the sock already uses this source. False lets the caller go on to
    // check the new entry.
    if (fresh->source == sk.saddr)
        return false;
    if (sysctl_ip_dynaddr > 1)
        log_shift(sk.saddr, fresh->source);
    sk.saddr = sk.rcv_saddr = fresh->source;
    // Segments are looked up by local address, so the sock must take its new place after saddr has
    // changed, or replies to the new address would not find it.
    tcp_hash_move(sk);
    return true;
}

} // namespace

// Returns 0 when the retransmission may go ahead and -1 when no route is left.
int tcp_v4_rebuild_header(sock& sk)
{
    dst* cached = sk.dst_cache;
    if (!cached)
        return 0;
    if (sysctl_ip_dynaddr && sk.state == sock_state::syn_sent &&
        take_new_source(sk, route_of(*cached)))
        return 0;
    // Read again because take_new_source may have replaced the route and dropped the old one even
    // though it returned false.
    cached = sk.dst_cache;
    if (!cached->obsolete)
        return 0;
    route_cache_entry& old = route_of(*cached);
    route_cache_entry* fresh = nullptr;
    // Asks with the key of the old entry, so the addresses of the connection stay as they are.
    if (int error = ip_route_output(fresh, old.key.destination, old.key.source, old.key.tos,
                                    old.key.output_interface)) {
        // The routing call returns a negative number and the sock keeps positive ones. As a soft
        // error it does not close the connection here.
        sk.err_soft = -error;
        if (sk.error_report)
            sk.error_report(sk);
        return -1;
    }
    sk.dst_cache = fresh;
    drop_reference(old);
    return 0;
}
