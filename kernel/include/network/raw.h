// Raw IPv4 sockets: the table of raw socks by protocol, which delivery and ICMP search.
//
// The chains change, and are searched, with bottom halves held off.
#pragma once

#include "network/sock.h"

constexpr unsigned RAW_HASH_CHAINS = 32;

extern sock_hash_chain raw_hash[RAW_HASH_CHAINS];

inline sock* raw_chain_first(const sock_hash_chain& chain)
{
    return chain.front() ? &sock_of(*chain.front()) : nullptr;
}

inline sock* raw_chain_next(const sock& sk)
{
    sock_lookup_fields* next = sock_hash_chain::after(sk);
    return next ? &sock_of(*next) : nullptr;
}

// The first sock from `from` on that takes a datagram of `protocol` between the two addresses on
// the interface, or null.
sock* raw_lookup(sock* from, u16 protocol, be32 remote, be32 local, int interface_index);

int raw_queue_to_sock(sock& sk, skbuff& buffer);

struct ip_header;
// Gives a copy of a local datagram to every raw sock of its protocol but the last that takes it,
// which is returned for the buffer itself, or null. `chain_index` is the protocol's low 5 bits.
sock* raw_deliver(skbuff& buffer, const ip_header& ip, unsigned chain_index);
void raw_receive(sock& sk, skbuff& buffer);

// An ICMP error about a datagram the sock sent; the buffer holds the ICMP message.
void raw_icmp_error(sock& sk, skbuff& buffer);

// Joins or leaves the list of socks that see datagrams with the router-alert option.
int ip_router_alert_control(sock& sk, bool on, void (*destructor)(sock&));
