// The IPv4 datagram paths: receive, local delivery, forwarding and output.
#pragma once

#include "lib/byte_order.h"

struct netdevice;
struct pack_handler;
struct skbuff;
struct sock;

// Counted from every datagram this host originates; fragments share theirs.
extern u32 ip_id_count;
// Takes the next identification. Tasks and the bottom half both send, so the counter moves only
// with bottom halves held off.
be16 ip_take_id();

int ip_rcv(skbuff& buffer, netdevice& device, pack_handler& handler);
int ip_deliver_local(skbuff& buffer);
int ip_forward_datagram(skbuff& buffer);

int ip_unicast_output(skbuff& buffer);
int ip_multicast_output(skbuff& buffer);
int __ip_finish_output(skbuff& buffer);
// Cuts a datagram longer than its route's path MTU, and sends the pieces by `output`.
void ip_fragment(skbuff& buffer, int (*output)(skbuff& buffer));

// Registers the IPv4 packet handler and starts routing.
void ipv4_receive_init();
