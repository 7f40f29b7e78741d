// The route cache's chains and tunables, shared by its lookups and its upkeep.
#pragma once

#include "network/ip_route.h"
#include "network/route.h"

// The net/ipv4/route tunables; ticks unless said.
struct route_cache_tunables {
    int flush_delay;      // the last value written to "flush"
    int min_delay;        // of a flush that no one hurries
    int max_delay;        // beyond the first request for a flush
    int max_size;         // entries above which no more may be made
    int gc_min_interval;  // between collections
    int gc_timeout;       // an idle entry may go this old
    int gc_interval;      // of the expiry scan
    int redirect_load;    // base spacing of redirects that we send
    int redirect_number;  // redirects before a silence
    int redirect_silence; // that resets the count
    int error_cost;       // tokens of one unreachable error
    int error_burst;      // the most tokens an entry saves
    int gc_elasticity;    // times 256: the entries the collector lets be
    int mtu_expires;      // the life of a learned path MTU
};

extern route_cache_tunables route_tunables;
extern dst_family_ops ipv4_dst_family_ops;

// Newest and most recently used first, linked through `dst::next`.
extern dst* route_cache_chains[ROUTE_HASH_CHAINS];

// The chain of a key, as its destination, source, interface index and TOS give it.
inline unsigned route_hash(be32 destination, be32 source, s32 interface, u8 tos)
{
    u32 d = destination.raw();
    u32 hash = ((d & 0xf0f0f0f0) >> 4) | ((d & 0x0f0f0f0f) << 4);
    hash ^= source.raw() ^ (static_cast<u32>(interface) << 5) ^ tos;
    hash ^= hash >> 16;
    return (hash ^ (hash >> 8)) & (ROUTE_HASH_CHAINS - 1);
}

// Takes a redirect for a cached output route of that chain: see route_lookup.cpp.
void route_cache_redirect(unsigned chain, route_cache_entry& old, be32 new_gateway);

// Gives up the cache's own claim on an entry it has unlinked.
void route_cache_release(route_cache_entry& entry);

int route_cache_gc();
void route_cache_start_expiry();
