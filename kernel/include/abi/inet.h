// The IPv4 family as programs see it: its addresses, protocol numbers and the records of its
// socket options. Addresses and ports are in network order here as on the wire.
#pragma once

#include "abi/socket.h"
#include "lib/byte_order.h"

constexpr int IPPROTO_IP = 0;
constexpr int IPPROTO_ICMP = 1;
constexpr int IPPROTO_TCP = 6;
constexpr int IPPROTO_UDP = 17;
constexpr int IPPROTO_RAW = 255; // the sender writes the IP header itself

constexpr be32 INADDR_ANY = be32::from_host(0);
constexpr be32 INADDR_BROADCAST = be32::from_host(0xffffffff);
constexpr be32 INADDR_LOOPBACK = be32::from_host(0x7f000001);

struct inet_socket_address {
    u16 family; // AF_INET
    be16 port;
    be32 address;
    u8 zero[8];
};
static_assert(sizeof(inet_socket_address) == sizeof(socket_address));

// Joins or leaves a multicast group. An interface address or index of 0 lets routing choose.
struct multicast_request {
    be32 group;
    be32 interface_address;
    s32 interface_index;
};
static_assert(sizeof(multicast_request) == 12);

// Where a queued error came from.
namespace error_origin {
constexpr u8 local = 1;
constexpr u8 icmp = 2;
} // namespace error_origin

// One report from a socket's error queue.
struct extended_error {
    u32 error; // positive
    u8 origin;
    u8 icmp_type;
    u8 icmp_code;
    u8 pad;
    u32 info;
    u32 data;
};
static_assert(sizeof(extended_error) == 16);
