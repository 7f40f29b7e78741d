// ARP: the IPv4 neighbour table, how its entries are set up and solicit, the packets it sends and
// the ones it answers, and the link address of a buffer's next hop.
//
// Receive runs in the network bottom half; `arp_find` and route binding run from output paths.
// Link addresses of entries are copied with bottom halves held off.

#include "network/arp.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "filesystems/procfs.h"
#include "network/ethernet.h"
#include "network/fib.h"
#include "network/inet_address.h"
#include "network/ip.h"
#include "network/ip_route.h"
#include "network/netdevice.h"
#include "network/skb_routines.h"

#include <string.h>

int arp_proc_format(proc_read& read);

namespace {

constexpr u16 ARP_HARDWARE_IEEE802 = 6;
constexpr u16 ARP_HARDWARE_FDDI = 774;
constexpr u8 IPV4_ADDRESS_LENGTH = 4;
constexpr u32 HEADER_ALIGNMENT = 16;
constexpr u32 LINK_HEADER_SLACK = 15;
constexpr u8 MULTICAST_PREFIX[] = {0x01, 0x00, 0x5e};
constexpr u32 MULTICAST_GROUP_BITS = 0x7fffff;
constexpr int NEIGH_SYSCTL_IPV4 = 5; // net/ipv4
constexpr int NEIGH_SYSCTL_NEIGH = 17;
constexpr u16 ARP_REPORT_INODE = 131;

// The fixed part of an ARP packet; the four addresses follow.
struct arp_header {
    be16 hardware_type;
    be16 protocol_type;
    u8 hardware_length;
    u8 protocol_length;
    be16 operation;
};
static_assert(sizeof(arp_header) == 8);

u32 arp_packet_length(const netdevice& device)
{
    return sizeof(arp_header) + 2 * (device.addr_len + IPV4_ADDRESS_LENGTH);
}

be32 key_of(const neighbour& entry)
{
    return load_unaligned<be32>(entry.key);
}

void arp_send_probe(neighbour& entry, skbuff* buffer);
void arp_report_unresolved(neighbour& entry, skbuff& buffer);

constinit const neighbour_ops arp_resolving_ops = {
    .family = AF_INET,
    .destructor = nullptr,
    .solicit = arp_send_probe,
    .error_report = arp_report_unresolved,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
    .hh_output = dev_queue_xmit,
    .queue_xmit = dev_queue_xmit,
};

constinit const neighbour_ops arp_cached_header_ops = {
    .family = AF_INET,
    .destructor = nullptr,
    .solicit = arp_send_probe,
    .error_report = arp_report_unresolved,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
    .hh_output = dev_queue_xmit,
    .queue_xmit = dev_queue_xmit,
};

constinit const neighbour_ops arp_no_resolution_ops = {
    .family = AF_INET,
    .destructor = nullptr,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = dev_queue_xmit,
    .connected_output = dev_queue_xmit,
    .hh_output = dev_queue_xmit,
    .queue_xmit = dev_queue_xmit,
};

int arp_neighbour_setup(neighbour& entry)
{
    netdevice& device = *entry.dev;
    ipv4_device_info* info = device.ipv4_data;
    if (!info)
        return -EINVAL;

    be32 key = key_of(entry);
    entry.type = static_cast<u8>(fib_address_type(key));
    if (info->arp_parms)
        entry.parms = info->arp_parms;

    if (!device.build_header) {
        entry.state = neighbour_state::noarp;
        entry.ops = &arp_no_resolution_ops;
        entry.output = entry.ops->queue_xmit;
        return 0;
    }

    route_type type = static_cast<route_type>(entry.type);
    if (type == route_type::multicast) {
        entry.state = neighbour_state::noarp;
        arp_multicast_map(key, entry.link_addr, device, true);
    } else if (device.flags & (IFF_NOARP | IFF_LOOPBACK)) {
        entry.state = neighbour_state::noarp;
        memcpy(entry.link_addr, device.hw_addr, device.addr_len);
    } else if (type == route_type::broadcast || (device.flags & IFF_POINTOPOINT)) {
        entry.state = neighbour_state::noarp;
        memcpy(entry.link_addr, device.broadcast_addr, device.addr_len);
    }
    entry.ops = device.header_cache_build ? &arp_cached_header_ops : &arp_resolving_ops;
    entry.output =
        (entry.state & neighbour_state::valid) ? entry.ops->connected_output : entry.ops->output;
    return 0;
}

void arp_send_probe(neighbour& entry, skbuff* buffer)
{
    netdevice& device = *entry.dev;
    be32 target = key_of(entry);
    be32 sender{};
    if (buffer && buffer->network_header) {
        be32 source = reinterpret_cast<const ip_header*>(buffer->network_header)->source;
        if (fib_address_type(source) == route_type::local)
            sender = source;
    }
    if (sender == be32{})
        sender = inet_choose_source_address(&device, target, route_scope::link);

    int probes = entry.probes - entry.parms->ucast_solicit;
    const u8* destination = nullptr;
    if (probes < 0) {
        if (!(entry.state & neighbour_state::valid))
            printk("<7>trying to ucast probe in NUD_INVALID\n");
        destination = entry.link_addr;
    } else if (probes - entry.parms->app_solicit < 0) {
        return;
    }
    arp_send(arp_operation::request, ETH_P_ARP, target, device, sender, destination, device.hw_addr,
             nullptr);
}

void arp_report_unresolved(neighbour&, skbuff& buffer)
{
    if (buffer.dst && buffer.dst->ops && buffer.dst->ops->link_failure)
        buffer.dst->ops->link_failure(buffer);
    kfree_skb(buffer);
}

constinit pack_handler arp_packet_handler = {
    .type = to_be16(ETH_P_ARP),
    .dev = nullptr,
    .func = arp_rcv,
};

void arp_proxy_redo(skbuff& buffer)
{
    arp_rcv(buffer, *buffer.dev, arp_packet_handler);
}

constinit proc_node arp_report = {
    .inode_number = ARP_REPORT_INODE,
    .name = "arp",
    .mode = S_IFREG | 0444,
    .info_reader = arp_proc_format,
};

// The checks that a packet must pass before its addresses are looked at.
bool is_acceptable(const arp_header& header, const skbuff& buffer, const netdevice& device)
{
    return device.ipv4_data && header.hardware_length == device.addr_len &&
           !(device.flags & IFF_NOARP) && buffer.pkt_class != packet_class::other_host &&
           buffer.pkt_class != packet_class::looped_back &&
           header.protocol_length == IPV4_ADDRESS_LENGTH &&
           header.protocol_type == to_be16(ETH_P_IP) &&
           header.hardware_type == to_be16(device.type) &&
           (header.operation == to_be16(arp_operation::request) ||
            header.operation == to_be16(arp_operation::reply));
}

// Learns the asker and tells it our link address. The reply names the asker's link address
// itself, so it goes even when no entry could be made for the asker.
void answer(netdevice& device, be32 sender, be32 target, const u8* sender_link)
{
    if (neighbour* entry = neigh_event_ns(arp_tbl, sender_link, &sender, device))
        neigh_release(*entry);
    arp_send(arp_operation::reply, ETH_P_ARP, sender, device, target, sender_link, device.hw_addr,
             sender_link);
}

// Whether we answer for another host: as its router, with proxy ARP on or an entry for it.
bool answers_for(const route_cache_entry& route, netdevice& device, be32 target)
{
    ipv4_device_info& info = *device.ipv4_data;
    if (!info.conf.forwarding)
        return false;
    if (route.flags & route_flag::address_translation)
        return true;
    if (route.type == route_type::unicast && route.dev != &device &&
        (ipv4_devconf.proxy_arp || info.conf.proxy_arp))
        return true;
    return pneigh_lookup(arp_tbl, &target, &device, false) != nullptr;
}

// Updates an entry that exists already; makes none.
void update_existing(netdevice& device, be32 sender, const u8* sender_link, bool reply_to_us)
{
    neighbour* entry = neigh_find(arp_tbl, &sender, device);
    if (!entry)
        return;
    bool override = static_cast<s32>(jiffies - entry->updated) >= entry->parms->locktime;
    neigh_update(*entry, sender_link,
                 reply_to_us ? neighbour_state::reachable : neighbour_state::stale, override, true);
    neigh_release(*entry);
}

} // namespace

constinit const neighbour_ops arp_broken_ops = {
    .family = AF_INET,
    .destructor = nullptr,
    .solicit = arp_send_probe,
    .error_report = arp_report_unresolved,
    .output = neigh_legacy_output,
    .connected_output = neigh_legacy_output,
    .hh_output = dev_queue_xmit,
    .queue_xmit = dev_queue_xmit,
};

constinit neigh_table arp_tbl = {
    .family = AF_INET,
    .entry_size = sizeof(neighbour) + IPV4_ADDRESS_LENGTH,
    .key_len = IPV4_ADDRESS_LENGTH,
    .constructor = arp_neighbour_setup,
    .proxy_redo = arp_proxy_redo,
    .parms =
        {
            .table = &arp_tbl,
            .base_reachable_time = 30 * HZ,
            .retrans_time = 1 * HZ,
            .gc_stale_time = 60 * HZ,
            .reachable_time = 30 * HZ,
            .delay_first_probe_time = 5 * HZ,
            .unres_qlen = 3,
            .ucast_solicit = 3,
            .app_solicit = 0,
            .mcast_solicit = 3,
            .anycast_delay = 1 * HZ,
            .proxy_delay = (8 * HZ) / 10,
            .proxy_qlen = 64,
            .locktime = 1 * HZ,
        },
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

int arp_multicast_map(be32 group, u8* address, const netdevice& device, bool allow_broadcast)
{
    switch (device.type) {
    case ARPHRD_ETHER:
    case ARP_HARDWARE_IEEE802:
    case ARP_HARDWARE_FDDI: {
        u32 low = group.host() & MULTICAST_GROUP_BITS;
        memcpy(address, MULTICAST_PREFIX, sizeof MULTICAST_PREFIX);
        address[3] = low >> 16;
        address[4] = low >> 8;
        address[5] = low;
        return 0;
    }
    default:
        if (!allow_broadcast)
            return -EINVAL;
        memcpy(address, device.broadcast_addr, device.addr_len);
        return 0;
    }
}

void arp_send(u16 operation, u16 link_protocol, be32 target, netdevice& device, be32 sender,
              const u8* link_destination, const u8* sender_link, const u8* target_link)
{
    if (device.flags & IFF_NOARP)
        return;
    u32 length = arp_packet_length(device);
    skbuff* buffer = alloc_skb(length + device.header_len + LINK_HEADER_SLACK, ALLOC_ATOMIC);
    if (!buffer)
        return;
    skb_reserve(*buffer, align_up<u32>(device.header_len, HEADER_ALIGNMENT));
    u8* packet = skb_put(*buffer, length);
    buffer->network_header = packet;
    buffer->dev = &device;
    buffer->protocol = to_be16(ETH_P_ARP);
    if (!sender_link)
        sender_link = device.hw_addr;
    if (!link_destination)
        link_destination = device.broadcast_addr;
    if (device.build_header && device.build_header(*buffer, device, link_protocol, link_destination,
                                                   sender_link, buffer->len) < 0) {
        kfree_skb(*buffer);
        return;
    }

    arp_header header = {
        .hardware_type = to_be16(device.type),
        .protocol_type = to_be16(ETH_P_IP),
        .hardware_length = device.addr_len,
        .protocol_length = IPV4_ADDRESS_LENGTH,
        .operation = to_be16(operation),
    };
    memcpy(packet, &header, sizeof header);
    u8* at = packet + sizeof header;
    memcpy(at, sender_link, device.addr_len);
    at += device.addr_len;
    store_unaligned(at, sender);
    at += IPV4_ADDRESS_LENGTH;
    if (target_link)
        memcpy(at, target_link, device.addr_len);
    else
        memset(at, 0, device.addr_len);
    at += device.addr_len;
    store_unaligned(at, target);
    dev_queue_xmit(*buffer);
}

namespace {

// Answers for another host, at once or, for a proxy delay, later. True when the buffer was kept.
bool answer_for_another(skbuff& buffer, netdevice& device, be32 sender, be32 target,
                        const u8* sender_link)
{
    if (neighbour* entry = neigh_event_ns(arp_tbl, sender_link, &sender, device))
        neigh_release(*entry);
    ipv4_device_info& info = *device.ipv4_data;
    neigh_parms& parms = info.arp_parms ? *info.arp_parms : arp_tbl.parms;
    if (buffer.stamp.seconds && buffer.pkt_class != packet_class::host && parms.proxy_delay) {
        pneigh_enqueue(arp_tbl, parms, buffer);
        return true;
    }
    arp_send(arp_operation::reply, ETH_P_ARP, sender, device, target, sender_link, device.hw_addr,
             sender_link);
    return false;
}

// Learns from an acceptable packet and answers it. True when the buffer was kept.
bool arp_process(skbuff& buffer, netdevice& device, bool is_request)
{
    const u8* sender_link = buffer.data + sizeof(arp_header);
    be32 sender = load_unaligned<be32>(sender_link + device.addr_len);
    be32 target = load_unaligned<be32>(sender_link + 2 * device.addr_len + IPV4_ADDRESS_LENGTH);
    if (ipv4_is_loopback(target) || ipv4_is_multicast(target))
        return false;

    if (sender == be32{}) {
        // Someone probes whether the address is taken.
        if (is_request && fib_address_type(target) == route_type::local)
            arp_send(arp_operation::reply, ETH_P_ARP, target, device, target, sender_link,
                     device.hw_addr, device.hw_addr);
        return false;
    }

    if (is_request && ip_route_input_cached(buffer, target, sender, 0, device) == 0) {
        const route_cache_entry& route = route_of(*buffer.dst);
        if (route.type == route_type::local) {
            answer(device, sender, target, sender_link);
            return false;
        }
        if (answers_for(route, device, target))
            return answer_for_another(buffer, device, sender, target, sender_link);
    }

    update_existing(device, sender, sender_link,
                    !is_request && buffer.pkt_class == packet_class::host);
    return false;
}

} // namespace

int arp_rcv(skbuff& buffer, netdevice& device, pack_handler&)
{
    if (buffer.len < arp_packet_length(device)) {
        kfree_skb(buffer);
        return 0;
    }
    arp_header header;
    memcpy(&header, buffer.data, sizeof header);
    bool is_request = header.operation == to_be16(arp_operation::request);
    if (!is_acceptable(header, buffer, device) || !arp_process(buffer, device, is_request))
        kfree_skb(buffer);
    return 0;
}

int arp_find(u8* address, skbuff& buffer)
{
    if (!buffer.dst) {
        printk("<7>arp_find is called with dst==NULL\n");
        kfree_skb(buffer);
        return 1;
    }
    netdevice& device = *buffer.dev;
    be32 next_hop = route_of(*buffer.dst).gateway;
    switch (fib_address_type(next_hop)) {
    case route_type::local:
        printk("<7>ARP: arp called for own IP address\n");
        memcpy(address, device.hw_addr, device.addr_len);
        return 0;
    case route_type::broadcast:
        memcpy(address, device.broadcast_addr, device.addr_len);
        return 0;
    case route_type::multicast:
        arp_multicast_map(next_hop, address, device, true);
        return 0;
    default:
        break;
    }

    neighbour* entry = neigh_find_or_create(arp_tbl, &next_hop, device);
    if (!entry) {
        kfree_skb(buffer);
        return 1;
    }
    if (neigh_event_send(*entry, &buffer)) {
        neigh_release(*entry);
        return 1;
    }
    {
        bottom_half_guard held;
        memcpy(address, entry->link_addr, device.addr_len);
    }
    neigh_release(*entry);
    return 0;
}

int arp_bind_route_neighbour(route_cache_entry& route)
{
    netdevice* device = route.dev;
    if (!device)
        return 0;
    if (!route.neighbour) {
        be32 next_hop = (device->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) ? be32{} : route.gateway;
        route.neighbour = neigh_find_or_create(arp_tbl, &next_hop, *device);
    }
    return route.neighbour != nullptr;
}

void arp_device_down(netdevice& device)
{
    neigh_ifdown(arp_tbl, &device);
}

neigh_parms* arp_device_parms(netdevice& device)
{
    neigh_parms* parms = neigh_parms_alloc(device, arp_tbl);
    if (parms)
        neigh_sysctl_register(&device, *parms, NEIGH_SYSCTL_IPV4, NEIGH_SYSCTL_NEIGH, "ipv4");
    return parms;
}

void arp_setup()
{
    neigh_table_init(arp_tbl);
    dev_add_pack(arp_packet_handler);
    if (proc_net)
        proc_register(*proc_net, arp_report);
    neigh_sysctl_register(nullptr, arp_tbl.parms, NEIGH_SYSCTL_IPV4, NEIGH_SYSCTL_NEIGH, "ipv4");
}
