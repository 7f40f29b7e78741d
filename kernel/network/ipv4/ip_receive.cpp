// The IPv4 receive path: checks each datagram's header, trims the buffer to it, binds it to an
// input route and hands it to that route's input routine, which delivers it here, forwards it or
// refuses it. Runs in the network bottom half; the buffer is consumed in every case.

#include "abi/inet.h"
#include "core/printk.h"
#include "network/icmp.h"
#include "network/inet_address.h"
#include "network/inet_protocol.h"
#include "network/ip.h"
#include "network/ip_io.h"
#include "network/ip_options_ops.h"
#include "network/ip_reassembly.h"
#include "network/ip_route.h"
#include "network/ipv4_setup.h"
#include "network/netdevice.h"
#include "network/raw.h"
#include "network/skb_routines.h"
#include "network/snmp.h"
#include "network/utilities.h"

constinit router_alert_entry* ip_router_alert_chain = nullptr;

namespace {

constexpr u16 ETHERNET_TYPE_IP = 0x0800;
constexpr u32 HEADROOM_ALIGN = 16;

int drop(skbuff& buffer)
{
    kfree_skb(buffer);
    return 0;
}

int header_error(skbuff& buffer)
{
    ++ip_statistics.InHdrErrors;
    return drop(buffer);
}

ip_header& header_of(skbuff& buffer)
{
    return *reinterpret_cast<ip_header*>(buffer.network_header);
}

// A datagram with options needs a private copy of its header to change.
skbuff* private_copy(skbuff& buffer)
{
    if (buffer.headroom() % HEADROOM_ALIGN == 0 && !skb_cloned(buffer))
        return &buffer;
    u32 headroom = (buffer.headroom() + HEADROOM_ALIGN - 1) & ~(HEADROOM_ALIGN - 1);
    skbuff* copy = skb_realloc_headroom(buffer, headroom);
    kfree_skb(buffer);
    if (copy)
        copy->network_header = copy->data;
    return copy;
}

bool source_routes_allowed(const netdevice& device)
{
    const ipv4_device_info* info = device.ipv4_data;
    return !info || (ipv4_devconf.accept_source_route && info->conf.accept_source_route);
}

void print_source_route(const ip_header& header)
{
    u32 source = header.source.host();
    u32 destination = header.destination.host();
    printk("<6>source route option %u.%u.%u.%u -> %u.%u.%u.%u\n", source >> 24, source >> 16 & 0xff,
           source >> 8 & 0xff, source & 0xff, destination >> 24, destination >> 16 & 0xff,
           destination >> 8 & 0xff, destination & 0xff);
}

int with_options(skbuff* buffer, netdevice& device)
{
    buffer = private_copy(*buffer);
    if (!buffer)
        return 0;
    buffer->csum_state = checksum_state::to_compute;
    if (ip_options_compile(nullptr, buffer))
        return header_error(*buffer);
    if (ip_options_of(*buffer).source_route) {
        if (!source_routes_allowed(device)) {
            const ipv4_device_info* info = device.ipv4_data;
            if ((ipv4_devconf.log_martians || info->conf.log_martians) && net_ratelimit())
                print_source_route(header_of(*buffer));
            return drop(*buffer);
        }
        if (ip_options_source_route_input(*buffer))
            return drop(*buffer);
    }
    return buffer->dst->input(*buffer);
}

constinit pack_handler ip_packet_handler = {
    .type = be16::from_host(ETHERNET_TYPE_IP),
    .func = ip_rcv,
};

} // namespace

int ip_rcv(skbuff& buffer, netdevice& device, pack_handler&)
{
    if (buffer.pkt_class == packet_class::other_host)
        return drop(buffer);
    ++ip_statistics.InReceives;

    // Each length is tested before the header is summed or trimmed to.
    if (buffer.len < IP_HEADER_MIN)
        return header_error(buffer);
    buffer.network_header = buffer.data;
    ip_header& header = header_of(buffer);
    unsigned header_length = header.length();
    if (header.version() != IP_VERSION || header_length < IP_HEADER_MIN ||
        header_length > buffer.len)
        return header_error(buffer);
    if (ip_header_checksum(&header, header_length) != 0)
        return header_error(buffer);
    u32 total_length = header.total_length.host();
    if (total_length > buffer.len || total_length < header_length)
        return header_error(buffer);
    skb_trim(buffer, total_length);

    if (!buffer.dst &&
        ip_route_input_cached(buffer, header.destination, header.source, header.tos, device))
        return drop(buffer);
    if (header_length == IP_HEADER_MIN)
        return buffer.dst->input(buffer);
    return with_options(&buffer, device);
}

int ip_deliver_local(skbuff& arrived)
{
    skbuff* buffer = &arrived;
    if (header_of(*buffer).is_fragment()) {
        buffer = ip_reassemble(*buffer);
        if (!buffer)
            return 0;
    }
    ip_header& header = header_of(*buffer);
    buffer->transport_header = buffer->network_header + header.length();
    unsigned length = header.total_length.host() - header.length();
    unsigned slot = header.protocol & (INET_PROTOCOL_SLOTS - 1);
    inet_protocol_handler* chain = inet_protocols[slot];

    // Raw socks of the protocol see it first; the last of them takes the buffer itself.
    sock* raw_last = raw_hash[slot].empty() ? nullptr : raw_deliver(*buffer, header, slot);
    if (!raw_last && chain && !chain->next && chain->protocol == header.protocol)
        return chain->receive(*buffer, length);

    bool handled = false;
    for (inet_protocol_handler* entry = chain; entry; entry = entry->next) {
        if (entry->protocol != header.protocol)
            continue;
        skbuff* given = buffer;
        if (entry->copy || raw_last) {
            given = skb_clone(*buffer, ALLOC_ATOMIC);
            if (!given)
                continue;
        }
        handled = true;
        entry->receive(*given, length);
        if (given == buffer)
            return 0;
    }
    if (raw_last) {
        raw_receive(*raw_last, *buffer);
        return 0;
    }
    if (!handled)
        icmp_send(*buffer, icmp_type::dest_unreachable, icmp_unreachable::protocol, 0);
    return drop(*buffer);
}

// Each sock on the chain that listens for the datagram's protocol gets it: all but the last a
// clone, the last the buffer itself. A fragment waits until it is whole.
int ip_call_router_alert_chain(skbuff& arrived)
{
    skbuff* buffer = &arrived;
    u8 protocol = header_of(*buffer).protocol;
    sock* kept = nullptr;
    for (router_alert_entry* entry = ip_router_alert_chain; entry; entry = entry->next) {
        if (entry->sk->local_port != protocol)
            continue;
        if (!kept) {
            if (header_of(*buffer).is_fragment()) {
                buffer = ip_reassemble(*buffer);
                if (!buffer)
                    return 1;
            }
        } else if (skbuff* copy = skb_clone(*buffer, ALLOC_ATOMIC)) {
            raw_receive(*kept, *copy);
        }
        kept = entry->sk;
    }
    if (!kept)
        return 0;
    raw_receive(*kept, *buffer);
    return 1;
}

void ipv4_receive_init()
{
    dev_add_pack(ip_packet_handler);
    ipv4_routing_init();
}
