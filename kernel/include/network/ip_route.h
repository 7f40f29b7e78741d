// Routing decisions for IPv4 packets: each received or sent packet is bound to a cached route,
// which a miss makes from the forwarding tables.
#pragma once

#include "network/route.h"

struct netdevice;
struct skbuff;
struct ip_header;

// The priority of a packet by its TOS, indexed by (TOS & 0x1e) >> 1.
extern const s8 tos_priority_table[16];

// On success the caller holds one reference on `*route`. `tos` is the key's: the TOS bits, and
// ROUTE_TOS_ONLINK for a route on a directly attached network.
int ip_route_output(route_cache_entry*& route, be32 destination, be32 source, u8 tos,
                    s32 output_interface);
// Binds the buffer to the route of a received datagram.
int ip_route_input_cached(skbuff& buffer, be32 destination, be32 source, u8 tos, netdevice& device);

void route_redirect_received(be32 old_gateway, be32 destination, be32 new_gateway, be32 source,
                             u8 tos, netdevice& device);
u16 route_frag_needed(const ip_header& header, u16 new_mtu);
void route_update_pmtu(dst& entry, u32 mtu);
void route_send_redirect(skbuff& buffer);
// Empties the cache at once.
void route_cache_flush_now();

// Stores the source address that a packet along the route should name, unaligned.
void route_get_source(u8* area, const route_cache_entry& route);
