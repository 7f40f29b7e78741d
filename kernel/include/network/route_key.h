// What routing decides by: the lookup key, the route types and their scopes.
#pragma once

#include "lib/byte_order.h"

enum class route_type : u8 {
    unspecified = 0,
    unicast = 1,
    local = 2,
    broadcast = 3,
    anycast = 4,
    multicast = 5,
    blackhole = 6,
    unreachable = 7,
    prohibit = 8,
    throw_route = 9, // "throw": go on with the next table
    nat = 10,
    external = 11,
};

enum class route_scope : u8 {
    universe = 0,
    link = 253,
    host = 254,
    nowhere = 255,
};

// The TOS bits that lookups compare; bit 0x01 of an output key asks for an on-link route.
constexpr u8 ROUTE_TOS_MASK = 0x1e;
constexpr u8 ROUTE_TOS_ONLINK = 0x01;

// Compared as 20 raw bytes.
struct route_key {
    be32 destination;
    be32 source;
    s32 input_interface = 0;  // 0 for output routes
    s32 output_interface = 0; // 0 for input routes
    u8 tos = 0;
    route_scope scope = route_scope::universe; // left so in cached entries
    u8 zero[2] = {};
};
static_assert(sizeof(route_key) == 20);
