// Raw IPv4 sockets: the table of raw socks by protocol, which delivery and ICMP search.
//
// The chains change, and are searched, with bottom halves held off.
#pragma once

#include "network/sock.h"

constexpr unsigned RAW_HASH_CHAINS = 32;

extern sock_hash_chain raw_hash[RAW_HASH_CHAINS];

// The first sock from `from` on that takes a datagram of `protocol` between the two addresses on
// the interface, or null.
sock* raw_lookup(sock* from, u16 protocol, be32 remote, be32 local, int interface_index);

int raw_queue_to_sock(sock& sk, skbuff& buffer);

// Joins or leaves the list of socks that see datagrams with the router-alert option.
int ip_router_alert_control(sock& sk, bool on, void (*destructor)(sock&, int));
