// UDP over IPv4: the table of UDP socks by local port, and what raw sockets share of it.
//
// The table and the port rover change, and are searched, with bottom halves held off.
#pragma once

#include "network/sock.h"

constexpr unsigned UDP_HASH_CHAINS = 128;

struct udp_header {
    be16 source;
    be16 destination;
    be16 length;
    u16 checksum; // as the sum leaves it
};
constexpr u32 UDP_HEADER_BYTES = 8;
static_assert(sizeof(udp_header) == UDP_HEADER_BYTES);

extern sock_hash_chain udp_hash[UDP_HASH_CHAINS];

// The local port range of automatic ports, a sysctl pair: low, high.
extern int sysctl_local_port_range[2];

// The best sock for a datagram, or null. The caller holds bottom halves off.
sock* udp_lookup(be32 remote_address, be16 remote_port, be32 local_address, u16 local_port,
                 int interface_index);

void udp_hash_insert(sock& sk);
void udp_hash_move(sock& sk);
u16 udp_pick_port();
int udp_port_conflict(sock& sk, u16 port);

// The connect of UDP and raw socks.
int datagram_connect(sock& sk, const socket_address* address, int length);

// The queueing of a datagram on its sock, from the receive bottom half and `release_sock`.
int udp_queue_to_sock(sock& sk, skbuff& buffer);

// The receive entry of protocol 17, with the length of the IP payload, and its ICMP error entry
// with the inner IP header, in the buffer that holds the ICMP message.
int udp_receive(skbuff& buffer, unsigned length);
void udp_icmp_error(skbuff& buffer, u8* inner);

struct inet_protocol_handler;
extern inet_protocol_handler udp_protocol;
