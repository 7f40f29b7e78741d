// The argument of the requests that add and delete routes. Its numbers are in the caller's order,
// except for the addresses, which are in network order.
#pragma once

#include "abi/inet.h"

// Bits of `route_entry_record::flags`.
constexpr u16 RTF_UP = 0x1;
constexpr u16 RTF_GATEWAY = 0x2;
constexpr u16 RTF_HOST = 0x4;
constexpr u16 RTF_MTU = 0x40;
constexpr u16 RTF_WINDOW = 0x80;
constexpr u16 RTF_IRTT = 0x100;
constexpr u16 RTF_REJECT = 0x200;

struct route_entry_record {
    u32 reserved1;
    inet_socket_address destination;
    inet_socket_address gateway;
    inet_socket_address mask;
    u16 flags;
    u16 reserved2;
    u32 reserved3; // the conversion keeps the metric less 1 here
    u32 reserved4;
    s16 metric;
    u16 pad;
    address_t device_name; // of a name in the caller's memory, or 0
    u32 mtu;
    u32 window;
    u16 initial_rtt;
    u16 pad2;
};
static_assert(sizeof(route_entry_record) == 84);
static_assert(offsetof(route_entry_record, flags) == 52);
static_assert(offsetof(route_entry_record, device_name) == 68);
