// ARP: IPv4 next hops mapped to link addresses, as the IPv4 instance of the neighbour tables.
//
// Receive runs in the network bottom half; lookups from output paths; the requests hold
// `rtnl_sem`.
#pragma once

#include "lib/user_ptr.h"
#include "network/neighbour.h"
#include "network/route.h"

struct netdevice;
struct pack_handler;
struct skbuff;

namespace arp_operation {
constexpr u16 request = 1;
constexpr u16 reply = 2;
} // namespace arp_operation

extern neigh_table arp_tbl;
extern const neighbour_ops arp_broken_ops;

// Builds one ARP packet and sends it. Null addresses are the device's own and its broadcast.
void arp_send(u16 operation, u16 link_protocol, be32 target, netdevice& device, be32 sender,
              const u8* link_destination, const u8* sender_link, const u8* target_link);

int arp_rcv(skbuff& buffer, netdevice& device, pack_handler& handler);

// 0 with the link address written; 1 when the buffer was taken to wait for it, or freed.
int arp_find(u8* address, skbuff& buffer);

// Whether the route now has a neighbour.
int arp_bind_route_neighbour(route_cache_entry& route);

// The link address of a multicast group, or without one the broadcast when allowed. 0 or -EINVAL.
int arp_multicast_map(be32 group, u8* address, const netdevice& device, bool allow_broadcast);

void arp_device_down(netdevice& device);
// A device's own copy of the table's parameters, with its directory under net/ipv4/neigh, or null.
neigh_parms* arp_device_parms(netdevice& device);
int arp_table_ioctl(unsigned command, user_ptr<void> argument);
void arp_setup();
