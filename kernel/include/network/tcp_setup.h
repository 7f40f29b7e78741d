// What the rest of the stack calls in TCP: its start-up, its entry in the IPv4 protocol registry,
// and the keepalive switch of the socket-level options.
#pragma once

struct inet_protocol_handler;
struct net_family;
struct sock;

// Creates TCP's caches and lookup tables. Once, at the family's start-up.
void tcp_init();

// The socket through which TCP answers segments that have no sock. Once, after `tcp_init`.
void tcp_control_socket_setup(const net_family& family);

// Protocol 6.
extern inet_protocol_handler tcp_protocol;

// Called before a TCP sock's keepalive flag is stored.
void tcp_keepalive_switch(sock& sk, bool on);
