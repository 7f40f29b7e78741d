// The inside of a forwarding table: a zone of nodes for each prefix length, and the shared
// attribute records that nodes point to.
#pragma once

#include "core/notifier.h"
#include "network/fib.h"

// Bits of `prefix_node::state`.
namespace prefix_node_state {
constexpr u8 zombie = 0x1;   // deleted, kept so that the same key can come back at once
constexpr u8 accessed = 0x2; // a lookup used it since the last cache flush it caused
} // namespace prefix_node_state

// Sorted by key as raw words, then by the priority of their attributes.
struct prefix_node {
    prefix_node* next = nullptr;
    route_attributes* attributes = nullptr;
    be32 key; // the destination under the zone's mask
    u8 tos = 0;
    route_type type = route_type::unspecified;
    route_scope scope = route_scope::universe;
    u8 state = 0;

    bool is_zombie() const { return state & prefix_node_state::zombie; }
};

constexpr unsigned ZONE_BUCKETS = 16;

// Made when its prefix length is first used; never grows, shrinks or goes.
struct prefix_zone {
    prefix_zone* next = nullptr; // the next shorter prefix in use
    prefix_node* buckets[ZONE_BUCKETS] = {};
    s32 entries = 0; // zombies too
    u32 divisor = ZONE_BUCKETS;
    u32 hash_mask = ZONE_BUCKETS - 1;
    u8 prefix_length = 0;
    be32 mask;

    u32 bucket_of(be32 key) const
    {
        u32 hash = prefix_length ? key.host() >> (32 - prefix_length) : 0;
        hash ^= hash >> 20;
        hash ^= hash >> 10;
        hash ^= hash >> 5;
        return hash & hash_mask;
    }
};

inline be32 prefix_mask(unsigned length)
{
    return length ? to_be32(~0U << (32 - length)) : be32{};
}

extern int fib_zombie_count;
constexpr int FIB_ZOMBIES_BEFORE_PURGE = 128;

// 0 with the attributes of a request, taking a count on a shared record, or null and the error.
route_attributes* fib_create_attributes(const route_request& request, int& error);
void fib_release_attributes(route_attributes& attributes);
// 0 serves the key, 1 does not, negative: what a route of this type answers.
int fib_match_attributes(route_type type, route_attributes& attributes, const route_key& key,
                         forwarding_result& result);
// Resolves a next hop of a route of a scope below host: its device and scope.
int fib_check_next_hop(const route_request& request, fib_next_hop& next_hop);

// The state of the gateway's ARP entry on the device, `neighbour_state::none` without one.
u8 fib_gateway_state(be32 gateway, netdevice& device);

// The table's report, for the "route" file.
int fib_zone_get_info(forwarding_table& table, char* buffer, int first, int count);

// Follows the device and address notifier chains.
void fib_frontend_init();
