// Resolving the next hop of a new route, through the tables for a gateway or the device that the
// route names, under `rtnl_sem`; and how the ARP table judges a gateway, for the default routes.

#include "abi/errno.h"
#include "fib_internal.h"
#include "network/arp.h"
#include "network/inet_address.h"
#include "network/neighbour.h"
#include "network/netdevice.h"

namespace {

// The scope a gateway lookup asks for: one step narrower than the route's own but at least link,
// so universe asks for link, and link asks for host.
route_scope scope_after(route_scope scope)
{
    auto next = static_cast<u8>(static_cast<u8>(scope) + 1);
    return next < static_cast<u8>(route_scope::link) ? route_scope::link : route_scope{next};
}

} // namespace

int fib_check_next_hop(const route_request& request, fib_next_hop& next_hop)
{
    // A host route needs only an existing device: it need not be up, and the next hop's scope
    // stays as the caller set it.
    if (request.scope == route_scope::host) {
        next_hop.device = dev_get_by_index(next_hop.output_index);
        return next_hop.device ? 0 : -ENODEV;
    }
    if (!next_hop.gateway) {
        if (next_hop.flags & (next_hop_flag::pervasive | next_hop_flag::onlink))
            return -EINVAL;
        ipv4_device_info* info = ipv4_device_by_index(next_hop.output_index);
        if (!info)
            return -ENODEV;
        if (!info->device->is_up())
            return -ENETDOWN;
        next_hop.device = info->device;
        // Without a gateway the destination is on the device itself; `directly_attached`
        // recognises such routes by this host scope.
        next_hop.scope = route_scope::host;
        return 0;
    }
    // Onlink takes the gateway as a neighbour without looking up a route to it, so the named
    // device must exist and be up.
    if (next_hop.flags & next_hop_flag::onlink) {
        if (static_cast<u8>(request.scope) >= static_cast<u8>(route_scope::link) ||
            fib_address_type(next_hop.gateway) != route_type::unicast)
            return -EINVAL;
        netdevice* device = dev_get_by_index(next_hop.output_index);
        if (!device)
            return -ENODEV;
        if (!device->is_up())
            return -ENETDOWN;
        next_hop.device = device;
        next_hop.scope = route_scope::link;
        return 0;
    }

    // `fib_zone_lookup` passes over nodes whose scope is below the key's, so a gateway is not
    // resolved through a route as wide as the new one.
    route_key key = {.destination = next_hop.gateway,
                     .output_interface = next_hop.output_index,
                     .scope = scope_after(request.scope)};
    forwarding_result result;
    if (forwarding_lookup(key, result))
        return -ENETUNREACH;
    next_hop.scope = result.scope;
    next_hop.output_index = result.attributes ? result.attributes->next_hop.output_index : 0;
    next_hop.device = fib_result_device(result);
    return 0;
}

u8 fib_gateway_state(be32 gateway, netdevice& device)
{
    neighbour* entry = neigh_find(arp_tbl, &gateway, device);
    if (!entry)
        return neighbour_state::none;
    // Copied before the release, after which the entry may go.
    u8 state = entry->state;
    neigh_release(*entry);
    return state;
}
