// IPv4 output: the route output routines that hand datagrams to the link layer, the fragmenting
// of datagrams that are too long for their path, and the builders that put headers on the data of
// UDP, raw and ICMP sends and on TCP's segments.
//
// The builders run in tasks or in the bottom half; while one builds, the device list is locked so
// that the route's device stays. Cached link headers are read with bottom halves held off.

#include "network/ip_output.h"
#include "abi/errno.h"
#include "core/bottom_half.h"
#include "cpu_board/checksum.h"
#include "lib/string.h"
#include "network/icmp.h"
#include "network/inet_sock.h"
#include "network/ip.h"
#include "network/ip_io.h"
#include "network/ip_options_ops.h"
#include "network/ip_route.h"
#include "network/ip_socket_options.h"
#include "network/neighbour.h"
#include "network/netdevice.h"
#include "network/skb_routines.h"
#include "network/snmp.h"
#include "network/sock_helpers.h"
#include "option_bytes.h"

// Turns payload, or a segment that already sits in a buffer, into IPv4 datagrams and passes them
// down through the route's output pointer. ip_send_datagram allocates a buffer that a copy routine
// fills, and turns to ip_send_datagram_fragmented when the result exceeds the path MTU or carries
// options. ip_send_segment and ip_prepend_header_and_send instead push a header in front of data
// they are given, and ip_send_segment can fall back on ip_fragment. The header checksum comes
// last, after the final change to a header. New headers take their ids from the one counter below.
constinit u32 ip_id_count = 0;

// The id is the low 16 bits of the counter, so 65535 is followed by 0. Holding bottom halves off
// keeps the read and the increment together, so that a task and the bottom half do not take the
// same id.
be16 ip_take_id()
{
    bottom_half_guard held;
    return to_be16(static_cast<u16>(ip_id_count++));
}

namespace {

constexpr u16 ETHERNET_TYPE_IP = 0x0800;
constexpr u32 LINK_ALIGN = 16;
// Covers the rounding in link_room, which adds at most 15 bytes: new_fragment allocates with the
// plain link header length plus this and then reserves the rounded room.
constexpr u32 SLACK = 15;
constexpr u32 FRAGMENT_UNIT = 8;

// Rounds the link header length up to a multiple of 16: 14 gives 16, 16 stays 16 and 0 stays 0.
// The mask needs LINK_ALIGN to be a power of two.
u32 link_room(const netdevice& device)
{
    return (device.header_len + LINK_ALIGN - 1) & ~(LINK_ALIGN - 1);
}

ip_header& header_of(skbuff& buffer)
{
    return *reinterpret_cast<ip_header*>(buffer.network_header);
}

// Holds the device list for as long as a datagram is being built.
class [[nodiscard]] device_list_lock : pinned {
public:
    device_list_lock() { ++dev_lockct; }
    ~device_list_lock() { --dev_lockct; }
};

int release_and_drop(skbuff& buffer)
{
    kfree_skb(buffer);
    return 0;
}

} // namespace

// In always mode the route does not matter. In want mode a locked MTU metric turns the bit off,
// and the remaining modes leave datagrams free to be fragmented.
bool ip_dont_fragment(sock& sk, const dst& route)
{
    u8 mode = inet_area(sk).pmtu_mode;
    return mode == pmtu_discovery::always ||
           (mode == pmtu_discovery::want && !(route.lock_mask & dst_metric_lock::mtu));
}

int __ip_finish_output(skbuff& buffer)
{
    dst& route = *buffer.dst;
    buffer.dev = route.dev;
    buffer.protocol = be16::from_host(ETHERNET_TYPE_IP);
    if (header_cache_entry* cache = route.hh) {
        {
            bottom_half_guard held;
            // The whole fixed-size block is copied so that it ends where the IP header starts, and
            // skb_push then takes in the header_len bytes nearest to it. The headroom must
            // therefore hold HEADER_CACHE_BYTES even when the link header is shorter.
            memcpy(buffer.data - HEADER_CACHE_BYTES, cache->data, HEADER_CACHE_BYTES);
        }
        skb_push(buffer, cache->header_len);
        return cache->output(buffer);
    }
    if (route.neighbour)
        return route.neighbour->output(buffer);
    // With neither a cached header nor a neighbour there is nobody to pass the buffer to, so it is
    // freed here.
    kfree_skb(buffer);
    return -EINVAL;
}

int ip_unicast_output(skbuff& buffer)
{
    ++ip_statistics.OutRequests;
    return __ip_finish_output(buffer);
}

int ip_multicast_output(skbuff& buffer)
{
    ++ip_statistics.OutRequests;
    route_cache_entry& route = route_of(*buffer.dst);
    buffer.dev = route.dev;
    buffer.protocol = be16::from_host(ETHERNET_TYPE_IP);
    if (route.flags & route_flag::multicast) {
        // A buffer without a sock loops back as if mc_loop were on. Broadcasts, below, loop back
        // whatever the sock's setting.
        if (!buffer.sock || inet_area(*buffer.sock).mc_loop) {
            dev_loopback_resend(buffer);
            // A looped-back multicast with a TTL of 0 must not leave the host. It has been
            // delivered locally by then, so the sender gets 0.
            if (header_of(buffer).ttl == 0)
                return release_and_drop(buffer);
        }
    } else if (route.flags & route_flag::broadcast) {
        dev_loopback_resend(buffer);
    }
    return __ip_finish_output(buffer);
}

namespace {

// A fragment of the datagram holding `length` bytes from `data` behind a copy of its header,
// charged to its sock and holding its route; null when there is no memory.
skbuff* new_fragment(const skbuff& buffer, netdevice& device, unsigned header_length,
                     const u8* data, u32 length)
{
    skbuff* piece = alloc_skb(length + header_length + device.header_len + SLACK, ALLOC_ATOMIC);
    if (!piece)
        return nullptr;
    piece->pkt_class = buffer.pkt_class;
    piece->priority = buffer.priority;
    skb_reserve(*piece, link_room(device));
    u8* start = skb_put(*piece, length + header_length);
    piece->network_header = start;
    memcpy(start, buffer.network_header, header_length);
    memcpy(start + header_length, data, length);
    memcpy(piece->control_area, buffer.control_area, sizeof piece->control_area);
    // The sock_wfree destructor and the charge belong together, and the charge is the piece's
    // truesize, not its payload length. Interrupts are masked so that the addition to the shared
    // counter is not split.
    if (sock* owner = buffer.sock) {
        piece->sock = owner;
        piece->destructor = sock_wfree;
        brief_interrupt_guard masked;
        owner->snd_charged += static_cast<s32>(piece->truesize);
    }
    // The piece can outlive the datagram it was cut from, so it needs a route reference of its
    // own.
    take_reference(*buffer.dst);
    piece->dst = buffer.dst;
    return piece;
}

} // namespace

// Cuts from front to back. With a path MTU of 1500, a 20-byte header and 4000 bytes of payload,
// room is 1480 and the pieces hold 1480, 1480 and 1040 bytes at offset units 0, 185 and 370. The
// datagram is consumed on success and failure alike, and the output routine's result is ignored.
void ip_fragment(skbuff& buffer, int (*output)(skbuff& buffer))
{
    ip_header& header = header_of(buffer);
    netdevice& device = *buffer.dst->dev;
    unsigned header_length = header.length();
    u32 left = header.total_length.host() - header_length;
    u32 offset = header.fragment_offset();
    // The datagram may itself be a fragment: its pieces count on from its own offset, and its
    // more_fragments bit must survive on the last of them.
    bool more_after = header.fragment_word() & ip_fragment_bits::more_fragments;
    u32 room = buffer.dst->pmtu - header_length;
    const u8* data = buffer.network_header + header_length;
    bool first = true;

    while (left > 0) {
        u32 length = std::min(left, room);
        // A piece with another behind it must end on an 8-byte boundary, because the next offset
        // is stored in 8-byte units. Room for 1006 bytes thus gives a piece of 1000.
        if (length < left)
            length &= ~(FRAGMENT_UNIT - 1);
        skbuff* piece = new_fragment(buffer, device, header_length, data, length);
        if (!piece) {
            ++ip_statistics.FragFails;
            kfree_skb(buffer);
            return;
        }
        auto& fragment = *reinterpret_cast<ip_header*>(piece->network_header);
        u16 word = static_cast<u16>(offset / FRAGMENT_UNIT);
        // The strip has to wait until the first piece has copied the full header. It changes the
        // datagram itself, which is where the later pieces get their headers from.
        if (first) {
            // Later pieces carry only the options that every fragment copies.
            ip_options_strip_uncopied(buffer);
            first = false;
        }
        left -= length;
        if (left > 0 || more_after)
            word |= ip_fragment_bits::more_fragments;
        fragment.fragment = to_be16(word);
        fragment.total_length = to_be16(static_cast<u16>(length + header_length));
        ip_send_check(fragment);
        ++ip_statistics.FragCreates;
        data += length;
        offset += length;
        output(*piece);
    }
    kfree_skb(buffer);
    ++ip_statistics.FragOKs;
}

namespace {

// The route's multicast flag decides, so a broadcast goes out with the unicast TTL.
u8 ttl_for(sock& sk, const route_cache_entry& route)
{
    inet_sock_area& area = inet_area(sk);
    return static_cast<u8>(route.flags & route_flag::multicast ? area.mc_ttl : area.uc_ttl);
}

// Leaves the checksum to the caller, who may still change the TTL, the options or the
// don't-fragment bit. The header length is stored in 32-bit words and must be a multiple of 4: 20
// gives a first byte of 0x45, and 28 gives 0x47.
void fill_header(ip_header& header, sock& sk, const route_cache_entry& route, unsigned length,
                 unsigned header_length, u16 fragment, be16 id)
{
    header.version_length = static_cast<u8>(IP_VERSION << 4 | header_length / 4);
    header.tos = static_cast<u8>(inet_area(sk).tos);
    header.total_length = to_be16(static_cast<u16>(length));
    header.id = id;
    header.fragment = to_be16(fragment);
    header.ttl = ttl_for(sk, route);
    header.protocol = sk.protocol;
    header.source = route.source;
    header.destination = route.destination;
}

// What the fragments of one datagram share, and how many went out.
struct fragment_run {
    sock& sk;
    ip_copy_routine* copy;
    const void* data;
    const ip_send_cookie& cookie;
    route_cache_entry& route;
    unsigned flags;
    u32 header_length;
    be16 id;
    bool dont_fragment;
    u32 sent;
};

// Builds the fragment of `count` bytes at `offset` of the payload and hands it to the route.
int send_fragment(fragment_run& run, u32 offset, u32 count, bool last_in_datagram)
{
    route_cache_entry& route = run.route;
    netdevice& device = *route.dev;
    int error = 0;
    skbuff* buffer =
        sock_alloc_send_skb(run.sk, count + run.header_length + link_room(device) + SLACK, 0,
                            run.flags & MSG_DONTWAIT_FLAG, error);
    if (!buffer)
        return error;
    skb_reserve(*buffer, link_room(device));
    buffer->priority = run.sk.priority;
    take_reference(route);
    buffer->dst = &route;
    u8* start = skb_put(*buffer, count + run.header_length);
    buffer->network_header = start;
    auto& header = *reinterpret_cast<ip_header*>(start);
    if (run.cookie.options)
        ip_options_write(*buffer, *run.cookie.options, run.cookie.address, route, offset != 0);
    u16 word = static_cast<u16>(offset / FRAGMENT_UNIT);
    if (run.dont_fragment)
        word |= ip_fragment_bits::dont_fragment;
    if (!last_in_datagram)
        word |= ip_fragment_bits::more_fragments;
    fill_header(header, run.sk, route, count + run.header_length, run.header_length, word, run.id);
    ip_send_check(header);
    // Until the copy succeeds the buffer is freed here; after that it belongs to the route's
    // output routine, whose own error code is replaced by -ENETDOWN.
    if (run.copy(run.data, start + run.header_length, offset, count)) {
        kfree_skb(*buffer);
        return -EFAULT;
    }
    // Counted before the output call, so a fragment that the route refuses is included too.
    ++run.sent;
    if (route.output(*buffer))
        return -ENETDOWN;
    return 0;
}

// The length arrives with 20 bytes for the plain header already added, so payload takes them off
// again and header_length adds the options. A short datagram with options comes here as well: its
// offset is 0 and its one fragment has no more_fragments bit.
int ip_send_datagram_fragmented(sock& sk, ip_copy_routine* copy, const void* data, u32 length,
                                const ip_send_cookie& cookie, route_cache_entry& route,
                                unsigned flags)
{
    const ip_options_record* options = cookie.options;
    u32 header_length = IP_HEADER_MIN + (options ? options->length : 0);
    // The payload of a full fragment is rounded down to 8 bytes: a path MTU of 576 and a 20-byte
    // header leave 556, so piece becomes 552 and most 572.
    u32 most = ((route.pmtu - header_length) & ~(FRAGMENT_UNIT - 1)) + header_length;
    u32 payload = length - IP_HEADER_MIN;
    u32 piece = most - header_length;
    auto too_long = [&] {
        ip_queue_local_error(sk, EMSGSIZE, route.destination, sk.dest_port, route.pmtu);
        return -EMSGSIZE;
    };
    // A piece of 0 means that fewer than 8 bytes fit behind the header; stopping here also keeps
    // the remainder below from dividing by 0.
    if (payload + header_length > IP_MAX_LENGTH || piece == 0)
        return too_long();

    // The tail of the payload goes first, carrying what is left over from whole pieces.
    u32 offset = payload - payload % piece;
    u32 first_length = payload - offset;
    // With a piece of 1480, 4000 bytes leave a tail of 1040 at offset 2960. A payload of 2960
    // divides evenly, so its tail is a whole piece at 1480 instead of an empty one. An empty
    // payload goes out as a bare header.
    if (first_length == 0 && payload) {
        first_length = piece;
        offset = payload - piece;
    }
    bool dont_fragment = ip_dont_fragment(sk, route);
    // A nonzero offset means more than one fragment, which the don't-fragment mode rules out.
    if (offset > 0 && dont_fragment)
        return too_long();

    device_list_lock locked;
    fragment_run run{.sk = sk,
                     .copy = copy,
                     .data = data,
                     .cookie = cookie,
                     .route = route,
                     .flags = flags,
                     .header_length = header_length,
                     .id = ip_take_id(),
                     .dont_fragment = dont_fragment,
                     .sent = 0};
    int result = 0;
    bool last_in_datagram = true;
    // Offset 0 goes out last, so a copy routine that sums as it copies, such as
    // ip_reply_copy_bits, has covered the rest of the payload when it writes the transport
    // checksum. An error ends the loop, but fragments already sent are not recalled.
    for (u32 count = first_length;; count = piece) {
        result = send_fragment(run, offset, count, last_in_datagram);
        if (result || offset == 0)
            break;
        last_in_datagram = false;
        offset -= piece;
    }
    if (run.sent > 1)
        ip_statistics.FragCreates += run.sent;
    if (result)
        ++ip_statistics.OutDiscards;
    return result;
}

} // namespace

// With hdr_included, length counts the caller's own IP header and the limit is the device's MTU,
// because such a datagram is not fragmented here. The buffer takes its own route reference and the
// caller keeps the one it came with.
int ip_send_datagram(sock& sk, ip_copy_routine* copy, const void* data, u32 length,
                     const ip_send_cookie& cookie, route_cache_entry& route, unsigned flags)
{
    inet_sock_area& area = inet_area(sk);
    netdevice& device = *route.dev;
    if (!area.hdr_included) {
        length += IP_HEADER_MIN;
        if (length > route.pmtu || cookie.options)
            return ip_send_datagram_fragmented(sk, copy, data, length, cookie, route, flags);
    } else if (length > device.mtu) {
        ip_queue_local_error(sk, EMSGSIZE, route.destination, sk.dest_port, device.mtu);
        return -EMSGSIZE;
    }

    int error = 0;
    skbuff* buffer = sock_alloc_send_skb(sk, length + link_room(device) + SLACK, 0,
                                         flags & MSG_DONTWAIT_FLAG, error);
    if (!buffer) {
        ++ip_statistics.OutDiscards;
        return error;
    }
    skb_reserve(*buffer, link_room(device));
    buffer->priority = sk.priority;
    take_reference(route);
    buffer->dst = &route;
    u8* start = skb_put(*buffer, length);
    buffer->network_header = start;

    device_list_lock locked;
    u32 offset = 0;
    u8* into = start;
    u32 count = length;
    // Options have gone to the fragmenting builder by now, so the header written here is the plain
    // 20 bytes and the copy starts behind it. With hdr_included the copy fills the buffer from its
    // first byte.
    if (!area.hdr_included) {
        auto& header = *reinterpret_cast<ip_header*>(start);
        fill_header(header, sk, route, length, IP_HEADER_MIN,
                    ip_dont_fragment(sk, route) ? ip_fragment_bits::dont_fragment : 0,
                    ip_take_id());
        ip_send_check(header);
        into += IP_HEADER_MIN;
        count -= IP_HEADER_MIN;
    }
    if (copy(data, into, offset, count)) {
        kfree_skb(*buffer);
        ++ip_statistics.OutDiscards;
        return -EFAULT;
    }
    return route.output(*buffer);
}

namespace {

// The sock's route for a segment, found again when it is missing or obsolete; null when there is
// none, or when a strict source route's first hop is not a neighbour.
route_cache_entry* segment_route(sock& sk, const inet_sock_area& area)
{
    const ip_options_record* options = area.options;
    dst* cached = sk.dst_cache;
    if (!cached || cached->obsolete) {
        if (cached) {
            // The pointer is cleared before the reference is dropped, so that the sock is not left
            // pointing at a route it no longer holds.
            sk.dst_cache = nullptr;
            drop_reference(*cached);
        }
        be32 destination = sk.dest_addr;
        if (options && options->source_route)
            destination = options->first_hop;
        route_cache_entry* route;
        if (ip_route_output(route, destination, sk.saddr,
                            static_cast<u8>((area.tos & ROUTE_TOS_MASK) | sk.local_route),
                            sk.bound_ifindex))
            return nullptr;
        // The sock keeps the reference to the new route. The caller gets a borrowed pointer, which
        // is why ip_send_segment takes another reference for the buffer.
        sk.dst_cache = route;
        cached = route;
    }
    route_cache_entry& route = route_of(*cached);
    if (options && (options->flags & ip_options_flag::strict_route) &&
        route.destination != route.gateway) {
        sk.dst_cache = nullptr;
        drop_reference(route);
        ++ip_statistics.OutNoRoutes;
        return nullptr;
    }
    return &route;
}

// The segment, or a copy with room for the device's link header charged to the sock in its place;
// null when the copy could not be made.
skbuff* with_link_room(skbuff& buffer, sock& sk, const netdevice& device)
{
    if (buffer.headroom() >= device.header_len || !device.build_header)
        return &buffer;
    skbuff* copy = skb_realloc_headroom(buffer, link_room(device));
    // Freed before the test, so the segment is used up even when the copy failed and the caller
    // has nothing left to free.
    kfree_skb(buffer);
    if (!copy)
        return nullptr;
    copy->network_header = copy->data;
    copy->sock = &sk;
    copy->destructor = sock_wfree;
    brief_interrupt_guard masked;
    sk.snd_charged += static_cast<s32>(copy->truesize);
    return copy;
}

// Sends a segment that fits the path, fragments one that may be fragmented, and otherwise tells
// the sender the path MTU.
void send_or_fragment(skbuff& sending, sock& sk, route_cache_entry& route)
{
    auto& sent = header_of(sending);
    if (sent.total_length.host() <= route.pmtu) {
        if (ip_dont_fragment(sk, route))
            sent.fragment = to_be16(ip_fragment_bits::dont_fragment);
        ip_send_check(sent);
        sending.priority = sk.priority;
        route.output(sending);
        return;
    }
    // With a 20-byte header, a segment of more than 56 bytes in total is refused and the path MTU
    // reported by ICMP. A shorter one is fragmented even in don't-fragment mode.
    if (ip_dont_fragment(sk, route) && sent.total_length.host() > sent.length() + 36) {
        sent.fragment = to_be16(ip_fragment_bits::dont_fragment);
        {
            bottom_half_guard held;
            icmp_send(sending, icmp_type::dest_unreachable, icmp_unreachable::fragmentation_needed,
                      route.pmtu);
        }
        kfree_skb(sending);
        return;
    }
    // The fragment word is still the 0 that ip_send_segment gave fill_header, so ip_fragment
    // counts from offset 0. It also sums the pieces and frees the segment.
    ip_fragment(sending, route.output);
}

} // namespace

// The buffer must carry its sock and have headroom for the header and options. It is consumed on
// failure too, and the caller is not told.
void ip_send_segment(skbuff& buffer)
{
    sock& sk = *buffer.sock;
    inet_sock_area& area = inet_area(sk);
    const ip_options_record* options = area.options;
    route_cache_entry* found = segment_route(sk, area);
    if (!found) {
        kfree_skb(buffer);
        return;
    }
    route_cache_entry& route = *found;

    take_reference(route);
    buffer.dst = &route;
    unsigned header_length = IP_HEADER_MIN + (options ? options->length : 0);
    u8* start = skb_push(buffer, header_length);
    buffer.network_header = start;
    auto& header = *reinterpret_cast<ip_header*>(start);
    if (options)
        ip_options_write(buffer, *options, sk.dest_addr, route, false);
    fill_header(header, sk, route, buffer.len, header_length, 0, ip_take_id());
    // Replaces fill_header's choice, so a segment has the unicast TTL whatever the route's flags.
    header.ttl = static_cast<u8>(area.uc_ttl);

    if (skbuff* sending = with_link_room(buffer, sk, *route.dev))
        send_or_fragment(*sending, sk, route);
}

// The buffer must already hold its route and have headroom for the IP and link headers. Options go
// in before the checksum, which covers them.
int ip_prepend_header_and_send(skbuff& buffer, sock& sk, be32 destination,
                               const ip_options_record* options)
{
    route_cache_entry& route = route_of(*buffer.dst);
    unsigned header_length = IP_HEADER_MIN + (options ? options->length : 0);
    u8* start = skb_push(buffer, header_length);
    buffer.network_header = start;
    auto& header = *reinterpret_cast<ip_header*>(start);
    fill_header(header, sk, route, buffer.len, header_length,
                ip_dont_fragment(sk, route) ? ip_fragment_bits::dont_fragment : 0, ip_take_id());
    header.ttl = static_cast<u8>(inet_area(sk).uc_ttl);
    header.source = route.source;
    header.destination = route.destination;
    if (options)
        ip_options_write(buffer, *options, destination, route, false);
    ip_send_check(header);
    return route.output(buffer);
}

namespace {

// Copies the reply's pieces, summing them, and puts the folded sum into the transport checksum.
int ip_reply_copy_bits(const void* data, u8* into, u32 offset, u32 count)
{
    auto& parts = *static_cast<control_reply_parts*>(const_cast<void*>(data));
    unsigned piece = 0;
    bool from_first = true;
    // The offset counts from the start of the reply: with a first piece of 20 bytes, offset 40
    // starts 20 bytes into the second.
    if (offset >= parts.pieces[0].length) {
        offset -= parts.pieces[0].length;
        piece = 1;
        from_first = false;
    }
    u8* at = into;
    while (count > 0 && piece < parts.count) {
        u32 length = std::min(count, parts.pieces[piece].length - offset);
        parts.checksum =
            csum_partial_copy(static_cast<const u8*>(parts.pieces[piece].address) + offset, at,
                              length, parts.checksum);
        at += length;
        count -= length;
        offset = 0;
        ++piece;
    }
    // The sum is kept in parts from call to call, and the call that covers the reply's start
    // stores it. checksum_index counts 16-bit words, so 8 means byte 16, and 0 means no checksum.
    // The first fold can carry, hence the second: 0xffff0001 gives 0x10000, then 1, stored as
    // 0xfffe.
    if (from_first && parts.checksum_index) {
        u32 sum = parts.checksum;
        sum = (sum & 0xffff) + (sum >> 16);
        sum = (sum & 0xffff) + (sum >> 16);
        store_unaligned(into + 2 * parts.checksum_index, static_cast<u16>(~sum));
    }
    return 0;
}

} // namespace

// The TOS, protocol and priority are left in the control sock for the builders to read back, so
// two replies must not use the same one at once. Failures are silent.
void ip_send_control_reply(sock& control, skbuff& received, control_reply_parts& parts, u32 length)
{
    ip_options_block echoed;
    if (ip_options_reply(echoed.record(), received))
        return;
    const ip_header& header = header_of(received);
    inet_sock_area& area = inet_area(control);
    area.tos = header.tos;
    control.priority = received.priority;
    control.protocol = header.protocol;

    route_cache_entry& arrived = route_of(*received.dst);
    be32 destination = arrived.source;
    if (echoed.record().source_route)
        destination = echoed.record().first_hop;
    route_cache_entry* route;
    if (ip_route_output(route, destination, arrived.specific_destination,
                        header.tos & ROUTE_TOS_MASK, 0))
        return;
    ip_send_cookie cookie = {.address = header.source, .options = &echoed.record()};
    // An options pointer, even to an empty record, would send the reply through the fragmenting
    // builder.
    if (!echoed.record().length)
        cookie.options = nullptr;
    ip_send_datagram(control, ip_reply_copy_bits, &parts, length, cookie, *route,
                     MSG_DONTWAIT_FLAG);
    // Gives back the lookup's reference; the buffers sent hold their own.
    drop_reference(*route);
}
