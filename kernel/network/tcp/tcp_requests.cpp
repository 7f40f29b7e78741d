// Connection requests on a listener: the record of each SYN received, its SYN-ACKs, the ACK that
// completes it with a child sock, and a reset that ends it.
//
// A request without a child is counted in the listener's `request_count` and by the SYN-ACK task
// of the slow timer; once its child exists it counts in `ack_backlog` instead. All of this runs in
// the network bottom half while no task holds the listener's user lock, or from its backlog.

#include "core/printk.h"
#include "cpu_board/checksum.h"
#include "network/ip.h"
#include "network/ip_options_ops.h"
#include "network/ip_output.h"
#include "network/ip_route.h"
#include "tcp_private.h"
#include "terminals/random.h"

namespace {

constexpr u32 IP_OPTIONS_RECORD = sizeof(ip_options_record);
// An IPv4 and a TCP header of 20 bytes each, without options: a path MTU of 1500 leaves 1460.
constexpr u32 TCPIP_HEADERS = 40;

const ip_header& network_header_of(skbuff& buffer)
{
    return *reinterpret_cast<const ip_header*>(buffer.network_header);
}

// With a source route the packet must first travel to the route's first hop, so the route lookup
// uses that address instead of the peer's.
be32 first_hop(const open_request& request)
{
    const ip_options_record* options = request.ip_options;
    return options && options->source_route ? options->first_hop : request.peer_addr;
}

} // namespace

// `link` is the address of the pointer that leads to the request, as tcp_v4_find_request returns
// it, so the head needs no special case. The counters are left to the caller.
void tcp_unlink_request(tcp_control_block& block, open_request& request, open_request** link)
{
    *link = request.next;
    // Removing the last request moves the tail back to the pointer before it. For a sole request
    // that is the queue head itself; otherwise the next append would write into the removed
    // request.
    if (block.request_queue_tail == &request.next)
        block.request_queue_tail = link;
    request.next = nullptr;
}

// On a match `link` addresses the pointer to the request, ready for tcp_unlink_request; on a miss
// it is left at the null pointer that ends the queue.
open_request* tcp_v4_find_request(tcp_control_block& block, be32 peer, be32 local, be16 port,
                                  open_request**& link)
{
    for (link = &block.request_queue; *link; link = &(*link)->next) {
        open_request& request = **link;
        if (request.peer_addr == peer && request.local_addr == local && request.peer_port == port)
            return &request;
    }
    return nullptr;
}

// Returns 0 on every path, so a caller cannot tell from the result whether a SYN-ACK went out. The
// request itself stays as it was.
int tcp_v4_send_synack(sock& listener, open_request& request)
{
    u8 tos = static_cast<u8>((inet_area(listener).tos & ROUTE_TOS_MASK) | listener.local_route);
    route_cache_entry* route = nullptr;
    if (ip_route_output(route, first_hop(request), request.local_addr, tos,
                        listener.bound_ifindex)) {
        ++ip_statistics.OutNoRoutes;
        return 0;
    }
    const ip_options_record* options = request.ip_options;
    // A strict source route demands that the first hop be reached directly. A gateway that differs
    // from the destination means it cannot be, and the route's reference is given back before
    // leaving.
    if (options && (options->flags & ip_options_flag::strict_route) &&
        route->destination != route->gateway) {
        drop_reference(*route);
        return 0;
    }
    skbuff* buffer = tcp_build_synack(listener, *route, request, route->pmtu - TCPIP_HEADERS);
    if (buffer) {
        auto& header = tcp_header_of(*buffer);
        // Covers the whole TCP segment including the check field, which therefore has to be zero
        // here.
        u32 sum = csum_partial(buffer->data, buffer->len, 0);
        // The pseudo header is added as 16-bit words in network byte order: both halves of each
        // address, the protocol and the length. Six such words reach at most 393210, far below the
        // limit of 32 bits.
        u32 pseudo = request.local_addr.raw() & 0xffff;
        pseudo += request.local_addr.raw() >> 16;
        pseudo += request.peer_addr.raw() & 0xffff;
        pseudo += request.peer_addr.raw() >> 16;
        pseudo += to_be16(IPPROTO_TCP).raw();
        pseudo += to_be16(static_cast<u16>(buffer->len)).raw();
        sum += pseudo;
        // Folding once can leave a carry, so it is done twice: 0x1FFFF becomes 0x10000, and then
        // 1.
        sum = (sum & 0xffff) + (sum >> 16);
        sum = (sum & 0xffff) + (sum >> 16);
        header.check = static_cast<u16>(~sum);
        ip_prepend_header_and_send(*buffer, listener, request.peer_addr, request.ip_options);
    }
    drop_reference(*route);
    return 0;
}

// Once a child exists it holds the same options pointer, set in tcp_v4_accept_child, so only a
// childless request frees it. The request record itself is destroyed by the caller.
void tcp_v4_free_request(open_request& request)
{
    if (!request.child && request.ip_options) {
        kfree(request.ip_options);
        request.ip_options = nullptr;
    }
}

// tcp_check_request reaches these functions only through the request's `ops`, which keeps it
// independent of the address family.
constinit const open_request_ops tcp_v4_request_ops = {
    .resend_synack = tcp_v4_send_synack,
    .release = tcp_v4_free_request,
    .send_reset = tcp_v4_send_reset,
};

namespace {

// What the SYN's options ask of the connection: its MSS, below the listener's own if it set one,
// and the extensions it offers.
void take_syn_options(open_request& request, const tcp_control_block& tp, const tcp_header& header)
{
    // Parsing into a blank block leaves the listener's own state untouched.
    tcp_control_block scratch = {};
    // A marker that survives parsing if the SYN carries no MSS option, in which case the default
    // applies.
    scratch.mss_limit = TCP_NO_MSS_LIMIT;
    tcp_parse_options(nullptr, header, scratch, false);
    u16 mss = scratch.mss_limit == TCP_NO_MSS_LIMIT ? TCP_DEFAULT_MSS : scratch.mss_limit;
    // Zero means the listener set no limit. With 1000 requested, an offer of 1460 becomes 1000
    // while an offer of 536 stays.
    if (tp.requested_mss && tp.requested_mss < mss)
        mss = tp.requested_mss;
    request.mss = mss;
    if (scratch.got_timestamp)
        request.ts_recent = scratch.peer_tsval;
    request.use_timestamps = scratch.use_timestamps;
    request.use_sack = scratch.use_sack;
    request.use_window_scale = scratch.use_window_scale;
    request.snd_scale = scratch.snd_scale & 0xf;
}

// The SYN's IP options reversed for the answers, or null when it had none or they cannot be
// answered.
ip_options_record* reply_options_of(skbuff& buffer)
{
    ip_options_record& received = ip_options_of(buffer);
    if (!received.length)
        return nullptr;
    // The record's fixed part is followed by the option bytes, so both sizes are added. The
    // allocation must not sleep in the bottom half.
    auto* copy =
        static_cast<ip_options_record*>(kmalloc(received.length + IP_OPTIONS_RECORD, ALLOC_ATOMIC));
    // A nonzero result means that the options could not be reversed. The handshake then goes on
    // without any, just as after a failed allocation.
    if (copy && ip_options_reply(*copy, buffer)) {
        kfree(copy);
        copy = nullptr;
    }
    return copy;
}

} // namespace

// An `isn` of 0 asks for a generated number; any other value is used as given. Only a dead
// listener yields an error, while a SYN dropped for its route, a full backlog or lack of memory
// returns 0.
int tcp_v4_handle_syn(sock& listener, skbuff& buffer, u32 isn)
{
    tcp_control_block& tp = listener.tcp;
    if (listener.dead) {
        if (listener.debug)
            printk("<7>Reset on %p: Connect on dead socket.\n", &listener);
        tcp_count(tcp_counters.AttemptFails);
        return -ENOTCONN;
    }
    route_cache_entry* route = buffer.dst ? &route_of(*buffer.dst) : nullptr;
    if ((route && (route->flags & (route_flag::broadcast | route_flag::multicast))) ||
        tp.request_count > sysctl_tcp_max_syn_backlog) {
        tcp_count(tcp_counters.AttemptFails);
        return 0;
    }
    const ip_header& ip = network_header_of(buffer);
    const tcp_header& header = tcp_header_of(buffer);
    // The peer's own addresses make the number: a listener's are often 0.
    if (!isn)
        isn = secure_tcp_sequence_number(ip.destination.raw(), ip.source.raw(), header.dest.raw(),
                                         header.source.raw());
    // Counted before the allocation, so the failure path has to take it back.
    ++tp.request_count;
    open_request* request = tcp_request_cache.make(ALLOC_ATOMIC);
    if (!request) {
        --tp.request_count;
        tcp_count(tcp_counters.AttemptFails);
        return 0;
    }
    request->rcv_window = 0;
    request->peer_isn = tcp_segment(buffer).seq;

    take_syn_options(*request, tp, header);
    request->local_addr = ip.destination;
    request->peer_addr = ip.source;
    request->our_isn = isn;
    request->peer_port = header.source;

    request->ip_options = reply_options_of(buffer);

    request->ops = &tcp_v4_request_ops;
    request->synack_count = 0;
    request->child = nullptr;
    // Goes out before the request is linked, so the addresses, sequence numbers, options and `ops`
    // must all be filled in above.
    request->ops->resend_synack(listener, *request);
    request->expires = jiffies + TCP_TIMEOUT_INIT;
    // Balanced by the -1 in tcp_check_request when a child is made, or in tcp_v4_reset_request
    // when the request ends without one.
    tcp_slow_count_add(tcp_slow::synack, 1);
    request->next = nullptr;
    *tp.request_queue_tail = request;
    // The tail holds the address of the last `next` field, so appending needs no walk and works
    // the same on an empty queue.
    tp.request_queue_tail = &request->next;
    return 0;
}

// Returns the listener for a SYN newer than the recorded one, the child for a segment that belongs
// to the connection, and null when nothing is left to pass on.
sock* tcp_check_request(sock& listener, skbuff& buffer, open_request& request)
{
    const tcp_header& header = tcp_header_of(buffer);
    tcp_segment_info& info = tcp_segment(buffer);
    constexpr u8 handshake_flags = tcp_flag::ack | tcp_flag::rst | tcp_flag::syn | tcp_flag::fin;
    if ((header.flags & handshake_flags) == tcp_flag::syn) {
        if (seq_after(info.seq, request.peer_isn))
            return &listener;
        // The SYN is no newer than the recorded one, so the peer is answered again with the same
        // request.
        request.ops->resend_synack(listener, request);
        return nullptr;
    }
    if (!request.child) {
        // Unsigned differences turn values below the base into huge ones, so one comparison checks
        // both ends. With our_isn 5000, acknowledgements 5000 and 5001 pass, while 4999 gives
        // 0xFFFFFFFF and is answered with a reset.
        u32 acked = info.ack_seq - request.our_isn;
        u32 offset = info.seq - request.peer_isn;
        if (acked > 1 || offset > request.rcv_window + 1) {
            request.ops->send_reset(buffer);
            return nullptr;
        }
        // On failure the request is left unchanged, so a later segment can try again.
        sock* child = listener.tcp.family_ops->create_child(listener, buffer, request, nullptr);
        if (!child)
            return nullptr;
        // The handshake is complete: this request no longer needs the SYN-ACK task.
        tcp_slow_count_add(tcp_slow::synack, -1);
        request.expires = 0;
        request.child = child;
    }
    tcp_charge_to(*request.child, buffer);
    return request.child;
}

void tcp_v4_reset_request(sock& listener, skbuff& buffer)
{
    tcp_control_block& tp = listener.tcp;
    const ip_header& ip = network_header_of(buffer);
    open_request** link = nullptr;
    open_request* request =
        tcp_v4_find_request(tp, ip.source, ip.destination, tcp_header_of(buffer).source, link);
    if (!request)
        return;
    // The signed difference works across sequence wraparound. With peer_isn 7000, only resets at
    // 7000 and 7001 count; others are ignored.
    s32 offset = static_cast<s32>(tcp_segment(buffer).seq - request->peer_isn);
    if (offset < 0 || offset > 1)
        return;
    tcp_unlink_request(tp, *request, link);
    if (request->child) {
        // The connection the request made is reset with it.
        --listener.ack_backlog;
        sock& child = *request->child;
        // While a task owns the child's lock its state must not be torn down underneath, so only
        // the error is recorded.
        if (!child.lock_owned)
            tcp_reset_received(child);
        else
            child.err = ECONNRESET;
    } else {
        --tp.request_count;
        tcp_slow_count_add(tcp_slow::synack, -1);
    }
    // Must precede the destroy, since it reads the request's child and options.
    request->ops->release(*request);
    tcp_request_cache.destroy(request);
    tcp_count(tcp_ext_counters.EmbryonicRsts);
}

// Takes over the caller's reference on `route`: it is dropped on failure and kept by the child on
// success. A null route is looked up here.
sock* tcp_v4_accept_child(sock& listener, skbuff& buffer, open_request& request, dst* route)
{
    if (listener.ack_backlog > listener.max_ack_backlog) {
        if (route)
            drop_reference(*route);
        return nullptr;
    }
    if (!route) {
        route_cache_entry* found = nullptr;
        if (ip_route_output(found, first_hop(request), request.local_addr,
                            static_cast<u8>(inet_area(listener).tos & ROUTE_TOS_MASK), 0))
            return nullptr;
        route = found;
    }
    sock* made = tcp_create_child(listener, request, buffer);
    if (!made) {
        drop_reference(*route);
        return nullptr;
    }
    sock& child = *made;
    // The request moves from one count to the other; tcp_v4_reset_request relies on this when it
    // picks the counter to lower.
    --listener.tcp.request_count;
    ++listener.ack_backlog;
    child.dst_cache = route;
    child.dest_addr = request.peer_addr;
    child.saddr = child.rcv_saddr = request.local_addr;
    inet_area(child).options = request.ip_options;
    child.tcp.ip_options_len = request.ip_options ? request.ip_options->length : 0;
    tcp_mss_from_pmtu(child, route->pmtu);
    child.tcp.peer_mss_estimate = child.tcp.mss_limit;
    // Raises small buffers to hold three full packets, within the system limits: a pmtu_seen of
    // 1500 asks for 4500 bytes.
    s32 three_segments = 3 * static_cast<s32>(child.tcp.pmtu_seen);
    if (child.rcv_buf < three_segments)
        child.rcv_buf = std::min(sysctl_rmem_max, three_segments);
    if (child.snd_buf < three_segments)
        child.snd_buf = std::min(sysctl_wmem_max, three_segments);

    tcp_hash_insert(child);
    {
        bottom_half_guard held_off;
        // Keeps a child that is already on the list from being linked and counted twice.
        if (!child.proto_link.linked()) {
            tcp_transport.socks.push_front(child);
            ++tcp_transport.inuse;
            tcp_transport.highest = std::max(tcp_transport.highest, tcp_transport.inuse);
        }
    }
    // Signals the listener that a connection is waiting for it.
    if (listener.data_ready)
        listener.data_ready(listener, 0);
    return &child;
}

sock* tcp_create_child(sock& listener, open_request& request, skbuff& buffer)
{
    return tcp_make_child_sock(listener, request, buffer);
}
