// The IPv4 operations of the destination cache: how it collects, checks and gives up on the
// cache's entries.

#include "abi/socket.h"
#include "core/bottom_half.h"
#include "core/timer.h"
#include "network/skbuff.h"
#include "route_cache.h"

namespace {

constexpr u16 ETHERNET_TYPE_IP = 0x0800;

dst* route_dst_check(dst& entry, u32)
{
    drop_reference(entry);
    return nullptr;
}

dst* route_dst_reroute(dst&, skbuff*)
{
    return nullptr;
}

// Takes an entry out of its output chain.
void unlink_output(route_cache_entry& route)
{
    unsigned chain = route_hash(route.key.destination, route.key.source, route.key.output_interface,
                                route.key.tos);
    bottom_half_guard held;
    for (dst** slot = &route_cache_chains[chain]; *slot; slot = &(*slot)->next) {
        if (*slot == &route) {
            *slot = route.next;
            route_cache_release(route);
            return;
        }
    }
}

// A transport found the route wanting: an obsolete, redirected or expiring entry goes.
dst* route_negative_advice(dst& entry)
{
    route_cache_entry& route = route_of(entry);
    if (entry.obsolete) {
        drop_reference(entry);
        return nullptr;
    }
    if ((route.flags & route_flag::redirected) || entry.expires) {
        drop_reference(entry);
        unlink_output(route);
        return nullptr;
    }
    return &entry;
}

void route_link_failure(skbuff& buffer)
{
    // The sender hears of it by ICMP host unreachable once ICMP can send.
    if (dst* entry = buffer.dst) {
        u32 now = jiffies ? jiffies : 1;
        if (!entry->expires || static_cast<s32>(entry->expires - now) > 0)
            entry->expires = now;
    }
}

} // namespace

constinit dst_family_ops ipv4_dst_family_ops = {
    .family = AF_INET,
    .protocol = be16::from_host(ETHERNET_TYPE_IP),
    .gc_thresh = 256,
    .gc = route_cache_gc,
    .check = route_dst_check,
    .reroute = route_dst_reroute,
    .destroy = nullptr,
    .negative_advice = route_negative_advice,
    .link_failure = route_link_failure,
    .entries = 0,
};
