// The AF_INET reports under /proc/net, and the per-sock protocol timer of the transports.
#pragma once

#include "lib/types.h"

class proc_read;
struct sock;
struct transport_protocol_ops;

// Why a sock's protocol timer runs, in its `timeout`.
namespace sock_timer_reason {
constexpr int close = 4;
constexpr int destroy = 6;
constexpr int done = 7;
} // namespace sock_timer_reason

// One line of 128 bytes per sock, TCP's figures or a datagram sock's.
int inet_netinfo_format(transport_protocol_ops& transport, proc_read& read, bool tcp);
int sockstat_proc_read(proc_read& read, transport_protocol_ops& tcp, transport_protocol_ops& udp,
                       transport_protocol_ops& raw);

void sock_timer_reset(sock& sk, int reason, u32 delay);
void sock_timer_stop(sock& sk);
