// The AF_INET family's part of a sock: what IPv4 itself keeps for UDP, raw and TCP sockets.
//
// Set at creation and changed by the IP socket options, in the calling task; the bottom half
// only reads it.
#pragma once

#include "lib/byte_order.h"
#include "network/sock.h"

struct ip_options_record;
struct socket_multicast_membership;

// Values of `inet_sock_area::pmtu_mode`.
namespace pmtu_discovery {
constexpr u8 dont = 0;
constexpr u8 want = 1;
constexpr u8 always = 2;
} // namespace pmtu_discovery

struct inet_sock_area {
    s32 uc_ttl = 0; // of unicast datagrams, 1 to 255
    s32 tos = 0;
    u32 cmsg_flags = 0;                   // control messages to attach on receive
    ip_options_record* options = nullptr; // to send, or null
    u8 hdr_included = 0;                  // the sender writes the header (raw sockets)
    u8 mc_ttl = 0;
    u8 mc_loop = 0;
    u8 recv_errors = 0; // keep an extended error queue
    u8 pmtu_mode = pmtu_discovery::dont;
    s32 mc_ifindex = 0;                                    // 0 lets routing choose
    be32 mc_addr;                                          // likewise
    socket_multicast_membership* mc_memberships = nullptr; // the newest first
    u32 icmp_filter = 0; // of a raw ICMP sock: bit t hides ICMP type t
};

inline inet_sock_area& inet_area(sock& sk)
{
    return sk.family_area.as<inet_sock_area>();
}
