// The AF_INET family: the glue between the socket layer and the transports UDP, raw and TCP, and
// what the transports share of it.
//
// Tasks only, but for the protocol list, which the bottom half reads and which changes with bottom
// halves held off.
#pragma once

#include "abi/errno.h"
#include "abi/inet.h"
#include "network/dst.h"
#include "network/inet_sock.h"
#include "network/ip_route.h"
#include "network/route.h"
#include "network/socket.h"
#include "network/transport.h"

#include <span>

extern const net_family inet_family_ops;
extern const socket_ops inet_stream_socket_ops;
extern const socket_ops inet_dgram_ops;

// An optional handler of the three RARP requests.
extern int (*rarp_ioctl_hook)(unsigned command, unsigned long argument);

int inet_socket_create(socket& owner, int protocol);

// The final teardown of a sock, which waits while buffers still charge it.
void inet_socket_teardown(sock& sk);

// Gives an unbound sock a local port: 0, or -EAGAIN when none is free.
int inet_autobind(sock& sk);

// Links the sock on its transport's list, once.
void inet_protocol_list_add(sock& sk);

// The UDP and raw tables: chains by the low bits of the local port, a power of two of them.
void inet_chain_insert(std::span<sock_hash_chain> table, sock& sk);
void inet_chain_remove(sock& sk);
void inet_chain_move(std::span<sock_hash_chain> table, sock& sk);

// Drops the sock's cached route.
void inet_drop_route(sock& sk);

// The output route of a datagram that a UDP or raw sock sends, with a reference of the caller's;
// -EACCES for a broadcast route unless the sock allows broadcasts.
inline int inet_datagram_route(sock& sk, route_cache_entry*& route, be32 route_to, be32 source,
                               u8 tos, s32 interface)
{
    if (int error = ip_route_output(route, route_to, source, tos, interface))
        return error;
    if ((route->flags & route_flag::broadcast) && !sk.broadcast) {
        drop_reference(*route);
        return -EACCES;
    }
    return 0;
}

// Runs once, from the socket layer's start-up.
void inet_proto_init();

struct sysctl_entry;
// The net.ipv4 directory of the sysctl tree.
extern sysctl_entry ipv4_table[];

// A 16-byte IPv4 address seen through a socket address.
inline const inet_socket_address& inet_address_of(const socket_address& address)
{
    return *reinterpret_cast<const inet_socket_address*>(&address);
}

// The connected states of a sock, as a mask of `state_bit`s.
constexpr u32 INET_CONNECTED_STATES =
    state_bit(sock_state::established) | state_bit(sock_state::syn_recv) |
    state_bit(sock_state::fin_wait1) | state_bit(sock_state::fin_wait2) |
    state_bit(sock_state::close_wait);

// A sock may be bound to a local, broadcast or multicast address.
inline bool inet_may_bind_to(route_type type)
{
    return type == route_type::local || type == route_type::broadcast ||
           type == route_type::multicast;
}

inline bool inet_is_connected(const sock& sk)
{
    return INET_CONNECTED_STATES & state_bit(sk.state);
}
