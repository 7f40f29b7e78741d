// What the rest of the stack calls in TCP: its start-up, its entry in the IPv4 protocol registry,
// and the keepalive switch of the socket-level options.
#pragma once

#include "lib/types.h"

struct inet_protocol_handler;
struct net_family;
struct sock;
struct sock_lookup_fields;

// Creates TCP's caches and lookup tables. Once, at the family's start-up.
void tcp_init();

// The socket through which TCP answers segments that have no sock. Once, after `tcp_init`.
void tcp_control_socket_setup(const net_family& family);

// Protocol 6.
extern inet_protocol_handler tcp_protocol;

// The tick at which a connection in TIME-WAIT is due to be reaped.
u32 tcp_timewait_expiry(const sock_lookup_fields& bucket);

// Called before a TCP sock's keepalive flag is stored.
void tcp_keepalive_switch(sock& sk, bool on);

// Called, under the user lock, when a stream sock is given IP options of `length` bytes: every
// segment then carries them, and leaves that much less room for data.
void tcp_ip_options_set(sock& sk, u16 length);

// The tunables that net/ipv4 shows. The two times are in ticks.
extern int sysctl_tcp_timestamps;
extern int sysctl_tcp_window_scaling;
extern int sysctl_tcp_sack;
extern int sysctl_tcp_retrans_collapse;
extern int sysctl_tcp_syn_retries;
extern int sysctl_tcp_max_ka_probes;
extern int sysctl_tcp_keepalive_time;
extern int sysctl_tcp_keepalive_probes;
extern int sysctl_tcp_retries1;
extern int sysctl_tcp_retries2;
extern int sysctl_tcp_fin_timeout;
extern int sysctl_tcp_stdurg;
extern int sysctl_tcp_rfc1337;
extern int sysctl_tcp_max_syn_backlog;
extern int sysctl_ip_dynaddr; // a connect may take a new source address while its SYN is out
extern const int tcp_retries1_limit[2]; // the range of `sysctl_tcp_retries1`
