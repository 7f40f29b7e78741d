// The IPv4 route cache: a destination entry with the key it was looked up by and the routing
// decision. Every IPv4 packet received or sent is bound to one.
//
// The hash chains change, and are searched, with bottom halves held off; reference counts change
// with interrupts masked, as for every `dst`.
#pragma once

#include "network/dst.h"
#include "network/route_key.h"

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
