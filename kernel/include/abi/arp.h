// The argument of the requests that read, set and delete entries of the ARP table.
#pragma once

#include "abi/inet.h"
#include "abi/netdevice.h"

// Bits of `arp_request_record::flags`.
constexpr u32 ATF_COM = 0x02; // complete: the link address is known
constexpr u32 ATF_PERM = 0x04;
constexpr u32 ATF_PUBL = 0x08; // answered for another host
constexpr u32 ATF_NETMASK = 0x20;
constexpr u32 ATF_DONTPUB = 0x40;

struct arp_request_record {
    inet_socket_address protocol_address;
    socket_address hardware_address; // the family is the hardware type
    u32 flags;
    inet_socket_address netmask;
    char device[IFNAMSIZ]; // zero terminated
};
static_assert(sizeof(arp_request_record) == 68);
