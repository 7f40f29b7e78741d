// Hands UDP a datagram from 127.0.0.1 port 7001 to port 7100 as a card that sums what it copies
// would: its sum covers the whole IP payload, which holds bytes beyond the UDP length. The test
// that loads it has a socket bound to that port, and reads what arrives.

#include "abi/inet.h"
#include "core/bottom_half.h"
#include "core/module.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "network/ip.h"
#include "network/ip_io.h"
#include "network/ip_route.h"
#include "network/netdevice.h"
#include "network/skb_routines.h"
#include "network/transport_checksum.h"
#include "network/udp.h"
#include "support/check.h"

namespace {

constexpr u32 LINK_ROOM = 16;
constexpr u16 SOURCE_PORT = 7001, DESTINATION_PORT = 7100;
constexpr char DATA[] = "summed by the card";
constexpr u32 DATA_LENGTH = sizeof DATA - 1;
constexpr u32 PADDING = 6; // bytes after the datagram that the IP length still covers
constexpr u32 UDP_LENGTH = UDP_HEADER_BYTES + DATA_LENGTH;

pack_handler handler = {};

} // namespace

int init_module()
{
    route_cache_entry* route = nullptr;
    if (!CHECK_EQ(ip_route_output(route, INADDR_LOOPBACK, {}, 0, 0), 0))
        return 0;
    skbuff* buffer = alloc_skb(LINK_ROOM + IP_HEADER_MIN + UDP_LENGTH + PADDING, ALLOC_KERNEL);
    if (!CHECK(buffer)) {
        drop_reference(*route);
        return 0;
    }
    skb_reserve(*buffer, LINK_ROOM);
    u8* start = skb_put(*buffer, IP_HEADER_MIN + UDP_LENGTH + PADDING);
    auto& ip = *reinterpret_cast<ip_header*>(start);
    ip = {.version_length = 0x45,
          .total_length = to_be16(static_cast<u16>(IP_HEADER_MIN + UDP_LENGTH + PADDING)),
          .ttl = IP_DEFAULT_TTL,
          .protocol = IPPROTO_UDP,
          .source = INADDR_LOOPBACK,
          .destination = INADDR_LOOPBACK};
    ip_send_check(ip);
    u8* payload = start + IP_HEADER_MIN;
    auto& udp = *reinterpret_cast<udp_header*>(payload);
    udp = {.source = to_be16(SOURCE_PORT),
           .destination = to_be16(DESTINATION_PORT),
           .length = to_be16(UDP_LENGTH),
           .checksum = 0};
    memcpy(payload + UDP_HEADER_BYTES, DATA, DATA_LENGTH);
    memset(payload + UDP_LENGTH, 0x5a, PADDING);
    u16 sum = csum_tcpudp_magic(INADDR_LOOPBACK, INADDR_LOOPBACK, UDP_LENGTH, IPPROTO_UDP,
                                csum_partial(payload, UDP_LENGTH, 0));
    udp.checksum = sum ? sum : u16{0xffff};

    buffer->csum = csum_partial(payload, UDP_LENGTH + PADDING, 0);
    buffer->csum_state = checksum_state::from_device;
    buffer->dev = &loopback_dev;
    buffer->protocol = to_be16(0x0800);
    buffer->dst = route;
    bottom_half_guard held;
    ip_rcv(*buffer, loopback_dev, handler);
    return 0;
}

void cleanup_module() {}
