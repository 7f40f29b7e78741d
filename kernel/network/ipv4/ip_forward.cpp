// Forwarding: the input routine of routes that lead to another host. It enforces the TTL and
// strict source routes, asks for redirects, takes one off the TTL, refuses what may not be
// fragmented to fit, and sends the datagram on. Runs in the network bottom half; the buffer is
// consumed.

#include "core/bottom_half.h"
#include "lib/string.h"
#include "network/icmp.h"
#include "network/inet_protocol.h"
#include "network/ip.h"
#include "network/ip_io.h"
#include "network/ip_options_ops.h"
#include "network/ip_route.h"
#include "network/neighbour.h"
#include "network/netdevice.h"
#include "network/skb_routines.h"
#include "network/snmp.h"

#include <bit>

namespace {

constexpr u32 LINK_ALIGN = 16;
constexpr u32 TTL_STEP = 0x100; // one off the TTL, as the checksum's high byte sees it

int refuse(skbuff& buffer)
{
    kfree_skb(buffer);
    return -1;
}

// The buffer with room for the link header in front and its own data to change, or nullptr.
skbuff* with_room_to_write(skbuff& buffer, const netdevice& device)
{
    u32 room = (device.header_len + LINK_ALIGN - 1) & ~(LINK_ALIGN - 1);
    if (buffer.headroom() >= room && !skb_cloned(buffer))
        return &buffer;
    skbuff* copy = skb_realloc_headroom(buffer, room);
    kfree_skb(buffer);
    if (copy)
        copy->network_header = copy->data;
    return copy;
}

// One hop fewer to live, with the checksum mended in place rather than summed again.
void decrement_ttl(ip_header& header)
{
    auto sum = static_cast<u16>(std::byteswap(header.checksum) + TTL_STEP);
    if ((sum & 0xff00) == 0)
        ++sum;
    header.checksum = std::byteswap(sum);
    --header.ttl;
}

} // namespace

int ip_forward_datagram(skbuff& arrived)
{
    skbuff* buffer = &arrived;
    ip_options_record& options = ip_options_of(*buffer);
    if (options.router_alert && ip_call_router_alert_chain(*buffer))
        return 0;
    if (buffer->pkt_class != packet_class::host)
        return refuse(*buffer);

    auto* header = reinterpret_cast<ip_header*>(buffer->network_header);
    route_cache_entry& route = route_of(*buffer->dst);
    if (header->ttl <= 1) {
        icmp_send(*buffer, icmp_type::time_exceeded, ICMP_TTL_EXCEEDED, 0);
        return refuse(*buffer);
    }
    if ((options.flags & ip_options_flag::strict_route) && route.destination != route.gateway) {
        icmp_send(*buffer, icmp_type::dest_unreachable, icmp_unreachable::source_route_failed, 0);
        return refuse(*buffer);
    }
    buffer->priority = static_cast<u8>(tos_priority_table[(header->tos & ROUTE_TOS_MASK) >> 1]);
    netdevice& device = *route.dev;
    u32 mtu = route.pmtu;
    if ((route.flags & route_flag::do_redirect) && !options.source_route)
        route_send_redirect(*buffer);

    buffer = with_room_to_write(*buffer, device);
    if (!buffer)
        return -1;
    header = reinterpret_cast<ip_header*>(buffer->network_header);
    decrement_ttl(*header);

    if (buffer->len > mtu && (header->fragment_word() & ip_fragment_bits::dont_fragment)) {
        ++ip_statistics.FragFails;
        icmp_send(*buffer, icmp_type::dest_unreachable, icmp_unreachable::fragmentation_needed,
                  mtu);
        return refuse(*buffer);
    }
    ++ip_statistics.ForwDatagrams;
    if (header->length() > IP_HEADER_MIN)
        ip_options_forwarded(*buffer);
    if (buffer->len > route.pmtu) {
        ip_fragment(*buffer, __ip_finish_output);
        return 0;
    }
    __ip_finish_output(*buffer);
    return 0;
}
