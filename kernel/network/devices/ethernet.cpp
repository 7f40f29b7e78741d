// Ethernet framing: building, resolving and caching link headers, and classifying received frames.
//
// Any context; the routines touch only the buffer and the device they are given.

#include "network/ethernet.h"

#include "abi/errno.h"
#include "core/printk.h"
#include "cpu_board/checksum.h"
#include "lib/string.h"
#include "network/arp.h"
#include "network/ip.h"
#include "network/neighbour.h"
#include "network/netdevice.h"
#include "network/skbuff.h"

namespace {

// Ethernet headers are built, completed and read here. On sending, `eth_build_header` puts the
// header in front of the payload, and a negative result tells that the destination is still
// missing, which `eth_resolve_header` seeks through ARP for IP. A header can also be kept ready in
// a neighbour's cache entry and have its destination replaced later. On receiving,
// `eth_type_trans` strips the header, sets the packet class and returns the protocol, while
// `eth_copy_and_sum` copies a frame and sums its IP payload in one pass.
constexpr u8 GROUP_BIT = 0x01;
constexpr u16 RAW_802_3_MARK = 0xffff;
constexpr unsigned IP_LENGTH_FOR_SUM = 8; // a shorter payload is taken as the whole frame

eth_header& header_at(u8* place)
{
    return *reinterpret_cast<eth_header*>(place);
}

} // namespace

int eth_build_header(skbuff& buffer, netdevice& device, u16 type, const u8* destination,
                     const u8* source, unsigned length)
{
    // The buffer needs ETH_HLEN bytes of free headroom.
    eth_header& header = header_at(skb_push(buffer, ETH_HLEN));
    // An 802.3 frame carries its length in this field, so a 100-byte payload stores 100, where IP
    // stores its type.
    header.type = to_be16(type == ETH_P_802_3 ? length : type);
    memcpy(header.source, source ? source : device.hw_addr, device.addr_len);

    // Such devices resolve no addresses, so the destination is zeroed, even if one was given, and
    // the header counts as complete.
    if (device.flags & (IFF_LOOPBACK | IFF_NOARP)) {
        memset(header.destination, 0, device.addr_len);
        return ETH_HLEN;
    }
    if (destination) {
        memcpy(header.destination, destination, device.addr_len);
        return ETH_HLEN;
    }
    // The header is in place except for its destination; the negated length tells the caller so.
    return -static_cast<int>(ETH_HLEN);
}

int eth_resolve_header(skbuff& buffer)
{
    eth_header& header = header_at(buffer.data);
    netdevice& device = *buffer.dev;
    if (header.type == to_be16(ETH_P_IP))
        return arp_find(header.destination, buffer);
    printk("<7>%s: unable to resolve type %X addresses.\n", device.name, header.type.raw());
    memcpy(header.source, device.hw_addr, device.addr_len);
    return 0;
}

int eth_parse_source(const skbuff& buffer, u8* address)
{
    // Reads through `mac.raw`, which `eth_type_trans` sets, so it also works after the header has
    // been pulled.
    memcpy(address, header_at(buffer.mac.raw).source, ETH_ALEN);
    return ETH_ALEN;
}

int eth_header_cache_build(neighbour& entry, header_cache_entry& cache)
{
    // The length field differs from frame to frame, so such a header cannot be reused.
    if (cache.type == to_be16(ETH_P_802_3))
        return -1;
    netdevice& device = *entry.dev;
    // The header sits at the very end of the cache area; `eth_header_cache_set_dest` must use the
    // same offset.
    eth_header& header = header_at(cache.data + HEADER_CACHE_BYTES - ETH_HLEN);
    header.type = cache.type;
    memcpy(header.source, device.hw_addr, device.addr_len);
    memcpy(header.destination, entry.link_addr, device.addr_len);
    cache.header_len = ETH_HLEN;
    return 0;
}

void eth_header_cache_set_dest(header_cache_entry& cache, netdevice& device, const u8* address)
{
    memcpy(header_at(cache.data + HEADER_CACHE_BYTES - ETH_HLEN).destination, address,
           device.addr_len);
}

be16 eth_type_trans(skbuff& buffer, netdevice& device)
{
    // The header's place is saved before the pull moves `data` on to the payload.
    buffer.mac.raw = buffer.data;
    skb_pull(buffer, device.header_len);
    eth_header& header = header_at(buffer.mac.raw);

    // Broadcast has the group bit set too, so it is told apart by the full address:
    // ff:ff:ff:ff:ff:ff against, say, 01:00:5e:00:00:01.
    if (header.destination[0] & GROUP_BIT) {
        bool broadcast = memcmp(header.destination, device.broadcast_addr, ETH_ALEN) == 0;
        buffer.pkt_class = broadcast ? packet_class::broadcast : packet_class::multicast;
    } else if ((device.flags & IFF_PROMISC) &&
               memcmp(header.destination, device.hw_addr, ETH_ALEN) != 0) {
        buffer.pkt_class = packet_class::other_host;
    }

    // Large values are protocol types, such as 0x0800 for IP; smaller ones are 802.3 lengths and
    // say nothing about the protocol.
    if (header.type.host() >= ETH_P_802_3_MIN)
        return header.type;
    // Both bytes of the mark are equal, so byte order does not matter; the length test keeps the
    // load within the payload.
    if (buffer.len >= sizeof(u16) && load_unaligned<u16>(buffer.data) == RAW_802_3_MARK)
        return to_be16(ETH_P_802_3);
    return to_be16(ETH_P_802_2);
}

void eth_copy_and_sum(skbuff& buffer, const u8* frame, unsigned length, u32 base)
{
    // A driver's frame may sit at any byte offset, so its fields are loaded bytewise.
    be16 type = load_unaligned<be16>(frame + offsetof(eth_header, type));
    constexpr unsigned fixed = ETH_HLEN + IP_HEADER_MIN;
    // Other protocols and frames too short for both headers are copied whole, and the checksum
    // fields stay untouched.
    if (type != to_be16(ETH_P_IP) || length < fixed) {
        memcpy(buffer.data, frame, length);
        return;
    }

    memcpy(buffer.data, frame, fixed);
    unsigned rest = length - fixed;
    int payload =
        load_unaligned<be16>(frame + ETH_HLEN + offsetof(ip_header, total_length)).host() -
        static_cast<int>(IP_HEADER_MIN);
    // A 60-byte frame leaves 26 bytes after the 34 fixed ones; an IP total length of 40 means 20
    // of payload, so 6 bytes of padding are neither copied nor summed. A total length below 20
    // makes `payload` negative, which the signed test rejects before the cast.
    if (payload >= static_cast<int>(IP_LENGTH_FOR_SUM) && static_cast<unsigned>(payload) < rest)
        rest = payload;
    buffer.csum = csum_partial_copy(frame + fixed, buffer.data + fixed, rest, base);
    buffer.csum_state = checksum_state::from_device;
}
