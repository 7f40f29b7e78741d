// ICMP messages: the table that counts and dispatches each type, what a received error, redirect
// or request leads to, and the checks before an error about a received packet may be sent.
//
// Runs in the network bottom half. Handlers never keep the buffer.

#include "network/icmp.h"
#include "core/printk.h"
#include "cpu_board/clock.h"
#include "network/ip_options_ops.h"
#include "network/ip_output.h"
#include "network/ip_route.h"

#include <algorithm>
#include <string.h>

#include "network/fib.h"
#include "network/inet_address.h"
#include "network/inet_family.h"
#include "network/inet_protocol.h"
#include "network/inet_text.h"
#include "network/ip.h"
#include "network/netdevice.h"
#include "network/raw.h"
#include "network/skb_routines.h"
#include "network/snmp.h"
#include "network/transport_checksum.h"
#include "network/udp.h"
#include "network/utilities.h"

namespace {

// A timestamp message carries three 32-bit times behind its header: originate, receive and
// transmit.
constexpr u32 TIMESTAMP_DATA = 12;
constexpr u32 MASK_DATA = 4;
// The cap covers the whole error datagram, IP header included, so icmp_send subtracts the headers
// and options before quoting anything.
constexpr u32 ICMP_ERROR_DATAGRAM_MAX = 576;
constexpr u8 ERROR_PRECEDENCE = 0xc0;
constexpr u32 SECONDS_PER_DAY = 86400;
constexpr u32 MS_PER_SECOND = 1000;
constexpr u32 US_PER_MS = 1000;
constexpr u32 BROADCAST_OR_MULTICAST = route_flag::broadcast | route_flag::multicast;
constexpr u8 CODE_LOW_BITS = 0x0f;
constexpr u32 NEXT_HOP_MTU_MASK = 0xffff;
constexpr u8 REDIRECT_KINDS = 0x07; // network, host, and each for a TOS
constexpr u8 REDIRECT_HIGHEST_KIND = 3;
constexpr u16 CHECKSUM_RIGHT = 0xffff; // the folded sum over a message that is right
constexpr u32 FRAGMENT_UNIT = 8;
// What a fragment's buffer is charged beyond the path MTU and the link header, at most: the
// header room's alignment, the builder's slack and the rounding of the data area.
constexpr u32 FRAGMENT_CHARGE_BEYOND = 48;

// Takes the counts of types that have no counter of their own, so the table's pointers are never
// null and can be incremented without a test.
u32 dummy_counter;

using icmp_handler = void(icmp_header& header, skbuff& buffer, u32 length);

// One row per ICMP type, indexed by the type number. A nonzero `error` marks a message that must
// not itself provoke an error, and `rate` points at the sysctl, so a changed setting applies at
// once.
struct icmp_type_control {
    u32* output;
    u32* input;
    icmp_handler* handler;
    u16 error;
    int* rate; // ticks between errors toward one destination, or null
};

// For types that need no action here; icmp_receive still counts the message and frees the buffer.
void icmp_discard(icmp_header&, skbuff&, u32) {}

// Works from the network header, which stays put when icmp_receive pulls `data` forward to the
// ICMP header.
ip_header& ip_of(skbuff& buffer)
{
    return *reinterpret_cast<ip_header*>(buffer.network_header);
}

const route_cache_entry* route_of_buffer(const skbuff& buffer)
{
    return buffer.dst ? &route_of(*buffer.dst) : nullptr;
}

// The format must hold exactly four integer conversions, filled from the high octet down:
// 0xc0a80105 prints as 192.168.1.5.
void log_address(const char* format, be32 address)
{
    u32 value = address.host();
    if (net_ratelimit())
        printk(format, value >> 24, value >> 16 & 0xff, value >> 8 & 0xff, value & 0xff);
}

// One message being sent: its header, the data to append and the options to echo.
struct icmp_reply {
    icmp_header header;
    // Borrowed, not owned: it points into the received buffer or at a caller's local array, which
    // must stay valid until send_along returns.
    const u8* data;
    u32 data_length;
    // Running checksum over the fragments filled so far; send_along clears it and
    // icmp_fill_fragment adds to it.
    u32 sum;
    // Raw bytes because the option data follows the record itself; the alignment lets options()
    // view the start as an ip_options_record.
    alignas(ip_options_record) u8 options_room[sizeof(ip_options_record) + IP_OPTIONS_MAX];

    ip_options_record& options() { return *reinterpret_cast<ip_options_record*>(options_room); }
};

// Fragments come from the last to the first; the first writes the header with the whole sum.
int icmp_fill_fragment(const void* data, u8* into, u32 offset, u32 count)
{
    // The callback receives its argument as const, yet the sum has to be carried from one fragment
    // to the next, so the constness is cast away.
    auto& reply = *const_cast<icmp_reply*>(static_cast<const icmp_reply*>(data));
    if (offset) {
        // `offset` counts from the start of the ICMP header, which `data` does not contain: offset
        // 1480 reads from data + 1472. Fragments start at multiples of 8, so bytes keep their odd
        // or even place and the partial sums simply add up.
        reply.sum =
            csum_partial_copy(reply.data + offset - ICMP_HEADER_BYTES, into, count, reply.sum);
        return 0;
    }
    u32 sum = csum_partial_copy(reply.data, into + ICMP_HEADER_BYTES, count - ICMP_HEADER_BYTES,
                                reply.sum);
    // The checksum field takes part in the sum, so it must be zero until the folded, complemented
    // result is stored in it.
    reply.header.checksum = 0;
    sum = csum_partial(&reply.header, ICMP_HEADER_BYTES, sum);
    reply.header.checksum = static_cast<u16>(~csum_fold_sum(sum));
    memcpy(into, &reply.header, ICMP_HEADER_BYTES);
    return 0;
}

sock& control_sock()
{
    // Usable once icmp_control_socket_init has run; before that the pointer is null.
    return *icmp_control_socket->sock;
}

// Sends the reply along the route, which the caller releases.
void send_along(icmp_reply& reply, route_cache_entry& route, be32 destination)
{
    ip_options_record& options = reply.options();
    ip_send_cookie cookie = {.address = destination,
                             .interface_index = 0,
                             .options = options.length ? &options : nullptr};
    // icmp_fill_fragment adds to this sum, so a leftover value would spoil the checksum of the
    // whole message.
    reply.sum = 0;
    ip_send_datagram(control_sock(), icmp_fill_fragment, &reply,
                     reply.data_length + ICMP_HEADER_BYTES, cookie, route, MSG_DONTWAIT);
}

// Whether the control socket's allowance holds every fragment of the reply along the route. The
// fragments are built without waiting, so one that found no room would leave the reply cut short
// after its first fragments had gone: of no use to anyone.
bool reply_fits(icmp_reply& reply, const route_cache_entry& route)
{
    const sock& sk = control_sock();
    u32 header = IP_HEADER_MIN + reply.options().length;
    // Every fragment but the last must carry a multiple of 8 bytes. With a path MTU of 1500 and no
    // options, 1480 bytes fit in each.
    u32 piece = (route.pmtu - header) & ~(FRAGMENT_UNIT - 1);
    // Less than one unit of room beyond the header gives zero, which would be the divisor below.
    if (!piece)
        return false;
    u32 payload = reply.data_length + ICMP_HEADER_BYTES;
    // Rounds up: 4000 data bytes make a payload of 4008, and (4008 + 1479) / 1480 gives 3
    // fragments.
    u32 fragments = (payload + piece - 1) / piece;
    u32 each = route.pmtu + (route.dev ? route.dev->header_len : 0) + FRAGMENT_CHARGE_BEYOND;
    // Signed 64-bit arithmetic keeps the product from overflowing and lets the remaining allowance
    // go negative when more is charged than allowed, which refuses the reply.
    return static_cast<s64>(fragments) * each <=
           static_cast<s64>(sk.snd_buf) - static_cast<s64>(sk.snd_charged);
}

// A reply to a request that came to us: it goes back to the sender, from the address it asked.
void icmp_send_reply(icmp_reply& reply, skbuff& request)
{
    // A nonzero result means the request's options cannot be turned into reply options, so no
    // reply goes out and nothing is counted.
    if (ip_options_reply(reply.options(), request))
        return;
    // Counted ahead of the route lookup and the allowance check, so replies dropped by those are
    // included.
    icmp_count_out(reply.header.type);
    const route_cache_entry& arrived = route_of(*request.dst);
    const ip_header& ip = ip_of(request);
    // The control socket is shared by all ICMP senders, so the type of service left by the
    // previous message must be replaced before each send.
    inet_area(control_sock()).tos = ip.tos;
    be32 destination = arrived.source;
    // With a source route the packet is routed to its first hop, while send_along still gets the
    // original sender as the address.
    if (reply.options().source_route)
        destination = reply.options().first_hop;
    route_cache_entry* route;
    if (ip_route_output(route, destination, arrived.specific_destination,
                        static_cast<u8>(ip.tos & ROUTE_TOS_MASK), 0))
        return;
    if (reply_fits(reply, *route))
        send_along(reply, *route, arrived.source);
    // The lookup handed over a reference, which must be given back whether or not the reply was
    // sent.
    drop_reference(*route);
}

// Reads a destination unreachable for the routing: a smaller path MTU goes into the routes and
// into the message. False when the error goes no further.
bool unreachable_noted(icmp_header& header, const ip_header& inner)
{
    switch (header.code & CODE_LOW_BITS) {
    case icmp_unreachable::fragmentation_needed: {
        // With path-MTU discovery off the routes stay untouched; the message is logged and still
        // passed on to the sockets.
        if (sysctl_ip_no_pmtu_disc) {
            log_address("<6>ICMP: %d.%d.%d.%d: fragmentation needed and DF set.\n",
                        inner.destination);
            break;
        }
        // The next-hop MTU is the low half of the rest word.
        u16 mtu = route_frag_needed(inner, header.rest.host() & NEXT_HOP_MTU_MASK);
        // Zero means that the routing accepted no new MTU from this message, so there is nothing
        // to tell the transports.
        if (!mtu)
            return false;
        // The header lies in the buffer, so the error handlers called later read the MTU the
        // routing settled on. If that is 576, a low half of 0 becomes 0x0240. The checksum was
        // verified earlier and is not needed again.
        header.rest = to_be32((header.rest.host() & ~NEXT_HOP_MTU_MASK) | mtu);
        break;
    }
    case icmp_unreachable::source_route_failed:
        log_address("<6>ICMP: %d.%d.%d.%d: Source Route Failed.\n", inner.destination);
        break;
    default:
        break;
    }
    // icmp_error_map ends at this code, so a higher one has no errno to stand for it.
    return header.code <= icmp_unreachable::highest;
}

// Raw socks of the inner protocol that sent the datagram see the error, then the protocol does.
void deliver_error(skbuff& buffer, const ip_header& inner, u8* inner_bytes)
{
    const route_cache_entry* route = route_of_buffer(buffer);
    int interface = route ? route->input_interface : 0;
    sock_hash_chain& chain = raw_hash[inner.protocol & (RAW_HASH_CHAINS - 1)];
    for (sock* sk = raw_chain_first(chain); sk; sk = raw_chain_next(*sk)) {
        // The quoted datagram was sent from here, so its destination is the remote end and its
        // source the local one. Each search resumes behind the last match, so every matching sock
        // gets the error.
        sk = raw_lookup(sk, inner.protocol, inner.destination, inner.source, interface);
        if (!sk)
            break;
        raw_icmp_error(*sk, buffer);
    }

    // Several protocols can share a slot, hence the comparison of the full number. A handler may
    // have no error function, as icmp_protocol does: errors about our ICMP messages then reach raw
    // socks alone.
    for (inet_protocol_handler* entry = inet_protocols[inner.protocol & (INET_PROTOCOL_SLOTS - 1)];
         entry; entry = entry->next)
        if (entry->protocol == inner.protocol && entry->error)
            entry->error(buffer, inner_bytes);
}

// Serves unreachable, source quench, time exceeded and parameter problem. The payload must hold at
// least the quoted IP header, because the fields read below come from it; `length` excludes the
// ICMP header.
void icmp_handle_error(icmp_header& header, skbuff& buffer, u32 length)
{
    if (length < IP_HEADER_MIN) {
        ++icmp_counters.InErrors;
        return;
    }
    u8* inner_bytes = buffer.data + ICMP_HEADER_BYTES;
    auto& inner = *reinterpret_cast<ip_header*>(inner_bytes);
    if (header.type == icmp_type::dest_unreachable && !unreachable_noted(header, inner))
        return;

    if (!sysctl_icmp_ignore_bogus_error_responses &&
        fib_address_type(inner.destination) == route_type::broadcast) {
        log_address("<4>%d.%d.%d.%d sent an invalid ICMP error to a broadcast.\n",
                    ip_of(buffer).source);
        return;
    }
    deliver_error(buffer, inner, inner_bytes);
}

void icmp_handle_redirect(icmp_header& header, skbuff& buffer, u32 length)
{
    if (length < IP_HEADER_MIN) {
        ++icmp_counters.InErrors;
        return;
    }
    // Codes 0 to 3 are the defined kinds. The device is passed on by reference below, so a buffer
    // without one is dropped here.
    if ((header.code & REDIRECT_KINDS) > REDIRECT_HIGHEST_KIND || !buffer.dev)
        return;
    const auto& inner = *reinterpret_cast<const ip_header*>(buffer.data + ICMP_HEADER_BYTES);
    // The outer source is the router that sent the redirect and the rest word is the gateway it
    // proposes; the quoted header tells which destination, source and type of service it concerns.
    route_redirect_received(ip_of(buffer).source, inner.destination, header.rest, inner.source,
                            inner.tos, *buffer.dev);
}

// The rest word holds the identifier and sequence number and goes back unchanged, so the sender
// can match the reply. The data is not copied here; the reply points into the request, which
// icmp_receive frees after the handler returns.
void icmp_handle_echo(icmp_header& header, skbuff& buffer, u32 length)
{
    if (sysctl_icmp_echo_ignore_all)
        return;
    icmp_reply reply;
    reply.header = {
        .type = icmp_type::echo_reply, .code = header.code, .checksum = 0, .rest = header.rest};
    reply.data = buffer.data + ICMP_HEADER_BYTES;
    reply.data_length = length;
    icmp_send_reply(reply, buffer);
}

void icmp_handle_timestamp(icmp_header& header, skbuff& buffer, u32 length)
{
    if (length < TIMESTAMP_DATA) {
        ++icmp_counters.InErrors;
        return;
    }
    time_value now;
    do_gettimeofday(now);
    // The first time is the sender's own, echoed as it came. Ours is in milliseconds since
    // midnight UT: 90061 s and 500000 us give 3661 * 1000 + 500 = 3661500.
    be32 times[3] = {
        load_unaligned<be32>(buffer.data + ICMP_HEADER_BYTES),
        to_be32(static_cast<u32>(now.seconds % SECONDS_PER_DAY) * MS_PER_SECOND +
                static_cast<u32>(now.microseconds) / US_PER_MS),
    };
    // The reply is built at once, so one clock reading serves as both receive and transmit time.
    times[2] = times[1];
    icmp_reply reply;
    reply.header = {
        .type = icmp_type::timestamp_reply, .code = 0, .checksum = 0, .rest = header.rest};
    reply.data = reinterpret_cast<const u8*>(times);
    reply.data_length = sizeof times;
    icmp_send_reply(reply, buffer);
}

// Changes no address: it merely warns when a directly connected neighbour announces a mask that
// fits none of this device's addresses, and only on a forwarding interface with martian logging
// on.
void icmp_handle_address_reply(icmp_header&, skbuff& buffer, u32 length)
{
    netdevice* device = buffer.dev;
    const route_cache_entry* route = route_of_buffer(buffer);
    ipv4_device_info* info = device ? device->ipv4_data : nullptr;
    if (!info || info->addresses.empty() || !route || length < MASK_DATA ||
        !(route->flags & route_flag::direct_source))
        return;
    if (!(ipv4_devconf.log_martians || info->conf.log_martians) || !info->conf.forwarding)
        return;
    be32 mask = load_unaligned<be32>(buffer.data + ICMP_HEADER_BYTES);
    be32 source = ip_of(buffer).source;
    for (ipv4_interface_address& address : info->addresses)
        if (address.mask == mask && ((address.address.raw() ^ source.raw()) & mask.raw()) == 0)
            return;
    if (net_ratelimit())
        printk("<6>Wrong address mask %08lX from %08lX/%s\n",
               static_cast<unsigned long>(mask.host()), static_cast<unsigned long>(source.host()),
               device->name);
}

// The position of a row is its ICMP type, so rows cannot be moved or left out. Undefined types
// such as 1, 2 and 6 are marked as errors, which keeps may_answer from answering them with an
// error.
constinit const icmp_type_control icmp_table[icmp_type::highest + 1] = {
    {&icmp_counters.OutEchoReps, &icmp_counters.InEchoReps, icmp_discard, 0,
     &sysctl_icmp_echoreply_time},
    {&dummy_counter, &icmp_counters.InErrors, icmp_discard, 1, nullptr},
    {&dummy_counter, &icmp_counters.InErrors, icmp_discard, 1, nullptr},
    {&icmp_counters.OutDestUnreachs, &icmp_counters.InDestUnreachs, icmp_handle_error, 1,
     &sysctl_icmp_destunreach_time},
    {&icmp_counters.OutSrcQuenchs, &icmp_counters.InSrcQuenchs, icmp_handle_error, 1, nullptr},
    {&icmp_counters.OutRedirects, &icmp_counters.InRedirects, icmp_handle_redirect, 1, nullptr},
    {&dummy_counter, &icmp_counters.InErrors, icmp_discard, 1, nullptr},
    {&dummy_counter, &icmp_counters.InErrors, icmp_discard, 1, nullptr},
    {&icmp_counters.OutEchos, &icmp_counters.InEchos, icmp_handle_echo, 0, nullptr},
    {&dummy_counter, &icmp_counters.InErrors, icmp_discard, 1, nullptr},
    {&dummy_counter, &icmp_counters.InErrors, icmp_discard, 1, nullptr},
    {&icmp_counters.OutTimeExcds, &icmp_counters.InTimeExcds, icmp_handle_error, 1,
     &sysctl_icmp_timeexceed_time},
    {&icmp_counters.OutParmProbs, &icmp_counters.InParmProbs, icmp_handle_error, 1,
     &sysctl_icmp_paramprob_time},
    {&icmp_counters.OutTimestamps, &icmp_counters.InTimestamps, icmp_handle_timestamp, 0, nullptr},
    {&icmp_counters.OutTimestampReps, &icmp_counters.InTimestampReps, icmp_discard, 0, nullptr},
    {&dummy_counter, &dummy_counter, icmp_discard, 0, nullptr},
    {&dummy_counter, &dummy_counter, icmp_discard, 0, nullptr},
    {&icmp_counters.OutAddrMasks, &icmp_counters.InAddrMasks, icmp_discard, 0, nullptr},
    {&icmp_counters.OutAddrMaskReps, &icmp_counters.InAddrMaskReps, icmp_handle_address_reply, 0,
     nullptr},
};

// A type beyond the table counts as no error here, so a caller that must refuse unknown types
// tests the range itself, as may_answer does.
bool is_error_type(u8 type)
{
    return type <= icmp_type::highest && icmp_table[type].error;
}

// Errors toward one destination are limited, but for those that path-MTU discovery and redirects
// need and those toward this host itself.
bool is_rate_allowed(route_cache_entry& route, u8 type, u8 code)
{
    if (type > icmp_type::highest || !icmp_table[type].rate)
        return true;
    // Holding these back would leave a sender repeating packets that are too large to get through.
    if (type == icmp_type::dest_unreachable && code == icmp_unreachable::fragmentation_needed)
        return true;
    if (type == icmp_type::redirect || (route.dev && (route.dev->flags & IFF_LOOPBACK)))
        return true;
    // Takes tokens from the route when it allows the error, so ask once per message. With a rate
    // of HZ, a full bucket passes six at once and then one each second.
    return icmp_rate_allow(route, *icmp_table[type].rate);
}

// What may be said about the packet at all: it came to us, alone or as a first fragment, by a
// route of its own, and it is not itself an error.
bool may_answer(skbuff& offending, u8 type)
{
    // A frame sent to a link-level broadcast or multicast, or to another host, gets no answer,
    // whatever its IP destination says.
    if (offending.pkt_class != packet_class::host)
        return false;
    const route_cache_entry* route = route_of_buffer(offending);
    if (!route) {
        if (net_ratelimit())
            printk("<7>icmp_send: destinationless packet\n");
        return false;
    }
    if (route->flags & BROADCAST_OR_MULTICAST)
        return false;
    ip_header& ip = ip_of(offending);
    // Later fragments lack the transport header that the sender needs to find the socket
    // concerned.
    if (ip.fragment_offset())
        return false;
    // An error answering an error could bounce between two hosts without end. The type is the
    // first byte behind the IP header and must lie within the buffer; if it is absent or unknown,
    // nothing is sent.
    if (is_error_type(type) && ip.protocol == IPPROTO_ICMP) {
        u8* inner = offending.network_header + ip.length();
        if (inner + 1 > offending.tail)
            return false;
        u8 inner_type = inner[0];
        if (inner_type > icmp_type::highest || is_error_type(inner_type))
            return false;
    }
    return true;
}

} // namespace

void icmp_count_out(u8 type)
{
    if (type > icmp_type::highest)
        return;
    ++*icmp_table[type].output;
    ++icmp_counters.OutMsgs;
}

// `info` is the rest word in host order, for instance the next-hop MTU in its low half for
// fragmentation needed. The offending buffer stays with the caller.
void icmp_send(skbuff& offending, u8 type, u8 code, u32 info)
{
    if (!may_answer(offending, type))
        return;
    const route_cache_entry& arrived = route_of(*offending.dst);
    const ip_header& ip = ip_of(offending);
    // If the packet was addressed to this host, the error comes from that same address; otherwise
    // zero leaves the choice to the routing.
    be32 source = (arrived.flags & route_flag::local) ? ip.destination : be32{};
    u8 tos = is_error_type(type) ? static_cast<u8>((ip.tos & ROUTE_TOS_MASK) | ERROR_PRECEDENCE)
                                 : ip.tos;

    route_cache_entry* route;
    if (ip_route_output(route, ip.source, source, static_cast<u8>(tos & ROUTE_TOS_MASK), 0))
        return;
    icmp_reply reply;
    if (ip_options_reply(reply.options(), offending)) {
        // From here on a route is held, so every early exit has to release it.
        drop_reference(*route);
        return;
    }
    reply.header = {.type = type, .code = code, .checksum = 0, .rest = to_be32(info)};
    reply.data = offending.network_header;
    icmp_count_out(type);
    inet_area(control_sock()).tos = tos;

    if (reply.options().source_route) {
        // The first route leads to the sender, not to the first hop. It is released before the
        // lookup replaces the pointer, so a failed second lookup leaves nothing to drop.
        drop_reference(*route);
        if (ip_route_output(route, reply.options().first_hop, source,
                            static_cast<u8>(tos & ROUTE_TOS_MASK), 0))
            return;
    }

    if (is_rate_allowed(*route, type, code)) {
        // Room for the quoted packet so that the error fits the path MTU unfragmented: with an MTU
        // of 1500 and no options, 576 - 20 - 8 = 548 bytes.
        u32 room = std::min<u32>(route->pmtu, ICMP_ERROR_DATAGRAM_MAX) - IP_HEADER_MIN -
                   reply.options().length - ICMP_HEADER_BYTES;
        u32 held = offending.tail - offending.network_header;
        reply.data_length = std::min(held, room);
        send_along(reply, *route, ip.source);
    }
    drop_reference(*route);
}

// Owns the buffer: every path frees it and returns 0, so handlers must not free it.
int icmp_receive(skbuff& buffer, unsigned length)
{
    ++icmp_counters.InMsgs;
    skb_pull(buffer, buffer.transport_header - buffer.data);
    auto& header = *reinterpret_cast<icmp_header*>(buffer.data);
    // The order matters: the length is tested before the header is read. That test also keeps the
    // subtraction of the header size below from wrapping.
    if (length < ICMP_HEADER_BYTES ||
        csum_fold_sum(csum_partial(buffer.data, length, 0)) != CHECKSUM_RIGHT ||
        header.type > icmp_type::highest) {
        ++icmp_counters.InErrors;
        kfree_skb(buffer);
        return 0;
    }

    const route_cache_entry* route = route_of_buffer(buffer);
    if (route && (route->flags & BROADCAST_OR_MULTICAST)) {
        // A message sent to many hosts may draw an answer from each, so few types are accepted
        // this way, and echo requests only while the sysctl permits them.
        bool wanted =
            (header.type == icmp_type::echo_request && !sysctl_icmp_echo_ignore_broadcasts) ||
            header.type == icmp_type::timestamp || header.type == icmp_type::address_mask ||
            header.type == icmp_type::address_mask_reply;
        if (!wanted) {
            ++icmp_counters.InErrors;
            kfree_skb(buffer);
            return 0;
        }
    }

    // The type was checked against the table's end above, so the index is in range.
    const icmp_type_control& control = icmp_table[header.type];
    ++*control.input;
    control.handler(header, buffer, length - ICMP_HEADER_BYTES);
    kfree_skb(buffer);
    return 0;
}

constinit inet_protocol_handler icmp_protocol = {
    .receive = icmp_receive,
    .error = nullptr,
    .next = &udp_protocol,
    .protocol = IPPROTO_ICMP,
    .name = "ICMP",
};
