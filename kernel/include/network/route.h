// The IPv4 route cache: a destination entry with the key it was looked up by and the routing
// decision. Every IPv4 packet received or sent is bound to one.
//
// The hash chains change, and are searched, with bottom halves held off; reference counts change
// with interrupts masked, as for every `dst`.
#pragma once

#include "network/dst.h"

// Bits of `route_cache_entry::flags`, as the "rt_cache" report shows them.
namespace route_flag {
constexpr u32 local = 0x80000000; // delivers to this host
constexpr u32 multicast = 0x20000000;
constexpr u32 broadcast = 0x10000000;
constexpr u32 address_translation = 0x08000000 | 0x00800000 | 0x00400000; // never set here
constexpr u32 direct_source = 0x04000000; // the sender is on a directly attached network
constexpr u32 do_redirect = 0x01000000;
constexpr u32 redirected = 0x00040000; // made from a received redirect
constexpr u32 notify = 0x00010000;     // never set here
} // namespace route_flag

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

struct route_cache_entry : dst {
    u32 flags = 0; // `route_flag` bits
    alignas(u32) route_type type = route_type::unspecified;
    be32 destination;        // actually routed to
    be32 source;             // to send from
    s32 input_interface = 0; // of arrival, or of the chosen output
    be32 gateway;            // the next hop: the destination itself, or a gateway
    route_key key;
    be32 specific_destination; // the local address that answers for the route
};
static_assert(sizeof(route_cache_entry) == 124);

constexpr unsigned ROUTE_HASH_CHAINS = 256;

inline route_cache_entry& route_of(dst& entry)
{
    return static_cast<route_cache_entry&>(entry);
}
