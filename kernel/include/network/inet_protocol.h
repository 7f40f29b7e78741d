// The transport protocols that IPv4 delivers to, by protocol number, and the socks that asked for
// datagrams carrying the router-alert option.
#pragma once

#include "lib/types.h"

struct skbuff;
struct sock;
struct ip_header;

struct inet_protocol_handler {
    int (*receive)(skbuff& buffer, unsigned length); // the length without the IP header
    void (*error)(skbuff& buffer, u8* data);         // an ICMP error about a datagram of ours
    inet_protocol_handler* next = nullptr;
    u8 protocol = 0;
    u8 copy = 0; // a later entry of the chain has the same number: this one gets a clone
    void* data = nullptr;
    const char* name = nullptr;
};

constexpr unsigned INET_PROTOCOL_SLOTS = 32;

extern inet_protocol_handler* inet_protocols[INET_PROTOCOL_SLOTS];
// The built-in protocols, which the family's start-up registers from this head on.
extern inet_protocol_handler* inet_protocol_base;

void inet_add_protocol(inet_protocol_handler& entry);
int inet_del_protocol(inet_protocol_handler& entry);

struct router_alert_entry {
    router_alert_entry* next;
    sock* sk; // listens for the protocol number in its `local_port`
    void (*destructor)(sock& sk);
};

extern router_alert_entry* ip_router_alert_chain;

// 1 when a router-alert sock took the datagram.
int ip_call_router_alert_chain(skbuff& buffer);
