// Route lookups: the cached ones, which search one of 256 hash chains, and the slow ones, which
// ask the forwarding tables on a miss and put a new entry into the cache.
//
// Chains change and are searched with bottom halves held off; reference counts change with
// interrupts masked. Input lookups run in the bottom half, output lookups anywhere.

#include "abi/errno.h"
#include "abi/inet.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/timer.h"
#include "network/arp.h"
#include "network/fib.h"
#include "network/icmp.h"
#include "network/inet_address.h"
#include "network/ip.h"
#include "network/ip_io.h"
#include "network/ip_route.h"
#include "network/multicast.h"
#include "network/neighbour.h"
#include "network/netdevice.h"
#include "network/skbuff.h"
#include "network/utilities.h"
#include "route_cache.h"

#include <algorithm>

namespace {

constexpr u16 ETHERNET_TYPE_IP = 0x0800;
constexpr u32 FIRST_RTT = 300;
constexpr u32 LOCKED_MTU_ROUTER = 576;
constexpr u8 TOS_KEY_MASK = 0x1f; // the TOS bits and the on-link request

route_cache_entry* new_entry()
{
    dst* entry = dst_alloc(sizeof(route_cache_entry), ipv4_dst_family_ops);
    if (!entry)
        return nullptr;
    auto* route = new (entry) route_cache_entry;
    route->ops = &ipv4_dst_family_ops;
    route->input = dst_discard;
    route->output = dst_blackhole;
    route->refcount = 1;
    route->use_count = 1;
    route->last_use = jiffies;
    return route;
}

// Takes a new entry that never reached the cache back.
void discard(route_cache_entry& route)
{
    drop_reference(route);
    dst_free(route);
}

bool is_ip(const skbuff& buffer)
{
    return buffer.protocol == be16::from_host(ETHERNET_TYPE_IP);
}

int ip_rt_bug(skbuff& buffer)
{
    const auto& header = *reinterpret_cast<const ip_header*>(buffer.network_header);
    printk("<7>ip_rt_bug: %08x -> %08x, %s\n", header.source.raw(), header.destination.raw(),
           buffer.dev ? buffer.dev->name : "?");
    kfree_skb(buffer);
    return 0;
}

int route_error_input(skbuff& buffer)
{
    auto& route = route_of(*buffer.dst);
    switch (route.error) {
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EACCES: {
        u32 now = jiffies;
        route.rate_tokens += now - route.rate_last;
        route.rate_tokens =
            std::min(route.rate_tokens, static_cast<u32>(route_tunables.error_burst));
        route.rate_last = now;
        if (route.rate_tokens >= static_cast<u32>(route_tunables.error_cost)) {
            route.rate_tokens -= static_cast<u32>(route_tunables.error_cost);
            u8 code = route.error == EHOSTUNREACH  ? icmp_unreachable::host
                      : route.error == ENETUNREACH ? icmp_unreachable::network
                                                   : ICMP_PROHIBITED;
            icmp_send(buffer, icmp_type::dest_unreachable, code, 0);
        }
        break;
    }
    default:
        break;
    }
    kfree_skb(buffer);
    return 0;
}

// Path MTU, window and first round-trip time from the route's attributes or its device.
void route_set_nexthop(route_cache_entry& route, const forwarding_result& result)
{
    u32 device_mtu =
        route.dev ? std::min(route.dev->mtu, static_cast<u32>(IP_MAX_MTU)) : IP_MAX_MTU;
    if (const route_attributes* attributes = result.attributes) {
        if (attributes->next_hop.gateway && attributes->next_hop.scope == route_scope::link)
            route.gateway = attributes->next_hop.gateway;
        route.lock_mask = attributes->metrics[route_metric::lock];
        route.pmtu = attributes->metrics[route_metric::mtu];
        route.window = attributes->metrics[route_metric::window];
        route.rtt = attributes->metrics[route_metric::rtt];
        if (route.pmtu == 0) {
            route.pmtu = device_mtu;
            if ((route.lock_mask & dst_metric_lock::mtu) && route.gateway != route.destination &&
                route.pmtu > LOCKED_MTU_ROUTER)
                route.pmtu = LOCKED_MTU_ROUTER;
        }
        if (route.rtt == 0)
            route.rtt = FIRST_RTT;
    } else {
        route.pmtu = device_mtu;
        route.window = 0;
        route.rtt = FIRST_RTT;
    }
    // A path MTU from a table or a device may be anything; fragmenting needs a sane one.
    route.pmtu = std::clamp(route.pmtu, static_cast<u32>(IP_MIN_MTU), static_cast<u32>(IP_MAX_MTU));
    route.type = result.type;
}

bool same_key(const route_key& one, const route_key& other)
{
    return __builtin_memcmp(&one, &other, sizeof one) == 0;
}

void hit(route_cache_entry& route)
{
    route.last_use = jiffies;
    brief_interrupt_guard masked;
    ++route.use_count;
    ++route.refcount;
}

// The collector at its most thorough, once.
void collect_hard()
{
    int elasticity = std::exchange(route_tunables.gc_elasticity, 1);
    int interval = std::exchange(route_tunables.gc_min_interval, 0);
    route_cache_gc();
    route_tunables.gc_elasticity = elasticity;
    route_tunables.gc_min_interval = interval;
}

// Puts a new entry at the head of its chain, or returns the equal one already there.
int route_cache_insert(unsigned chain, route_cache_entry* fresh, route_cache_entry*& result)
{
    // Only a task may collect and try again, and it must tell before holding bottom halves off.
    bool may_retry = !in_interrupt();
    bool sends = fresh->type == route_type::unicast || fresh->key.input_interface == 0;
    for (;;) {
        {
            bottom_half_guard held;
            for (dst** slot = &route_cache_chains[chain]; *slot; slot = &(*slot)->next) {
                route_cache_entry& old = route_of(**slot);
                if (!same_key(old.key, fresh->key))
                    continue;
                *slot = old.next;
                old.next = route_cache_chains[chain];
                route_cache_chains[chain] = &old;
                hit(old);
                discard(*fresh);
                result = &old;
                return 0;
            }
            // A route that sends needs its neighbour before it is cached.
            if (!sends || arp_bind_route_neighbour(*fresh)) {
                fresh->next = route_cache_chains[chain];
                route_cache_chains[chain] = fresh;
                result = fresh;
                return 0;
            }
        }
        if (!std::exchange(may_retry, false))
            break;
        collect_hard();
    }
    discard(*fresh);
    if (net_ratelimit())
        printk("neighbour table overflow\n");
    return -ENOBUFS;
}

be32 device_address(netdevice& device, route_scope scope)
{
    return inet_choose_source_address(&device, {}, scope);
}

int local_input_route(skbuff& buffer, const route_key& key, route_type type, u32 flags,
                      be32 specific_destination, netdevice& device, int error)
{
    route_cache_entry* route = new_entry();
    if (!route)
        return -ENOBUFS;
    route->output = ip_rt_bug;
    route->dev = &loopback_dev;
    route->input = ip_deliver_local;
    route->key = key;
    route->destination = key.destination;
    route->source = key.source;
    route->gateway = key.destination;
    route->flags = flags | route_flag::local;
    route->input_interface = device.ifindex;
    route->type = type;
    route->specific_destination = specific_destination;
    route->pmtu = std::min(loopback_dev.mtu, static_cast<u32>(IP_MAX_MTU));
    route->rtt = FIRST_RTT;
    if (error) {
        route->input = route_error_input;
        route->error = error;
        route->flags &= ~route_flag::local;
    }
    route_cache_entry* cached;
    int result = route_cache_insert(
        route_hash(key.destination, key.source, key.input_interface, key.tos), route, cached);
    if (!result)
        buffer.dst = cached;
    return result;
}

int broadcast_input(skbuff& buffer, const route_key& key, netdevice& device, u8 tos)
{
    if (!is_ip(buffer))
        return -EINVAL;
    u32 flags = route_flag::broadcast;
    be32 specific;
    if (!key.source) {
        specific = device_address(device, route_scope::link);
    } else {
        u32 tag = 0;
        int checked = fib_source_check(key.source, {}, tos, 0, device, specific, tag);
        if (checked < 0)
            return -EINVAL;
        if (checked)
            flags |= route_flag::direct_source;
    }
    return local_input_route(buffer, key, route_type::broadcast, flags, specific, device, 0);
}

// The route of a datagram that arrived for another host and is forwarded.
int forwarding_route(skbuff& buffer, const route_key& key, const forwarding_result& result,
                     netdevice& device)
{
    be32 destination = key.destination;
    be32 source = key.source;
    u8 tos = key.tos;
    u32 flags = 0;
    be32 specific;
    u32 tag = 0;
    netdevice* out = fib_result_device(result);
    if (!out || !out->ipv4_data) {
        if (net_ratelimit())
            printk("<2>Bug in ip_route_input_slow(). Please, report\n");
        return -EINVAL;
    }
    int checked = fib_source_check(source, destination, tos, out->ifindex, device, specific, tag);
    if (checked < 0)
        return -EINVAL;
    if (checked) {
        flags |= route_flag::direct_source;
        if (out == &device &&
            (ipv4_devconf.shared_media || out->ipv4_data->conf.shared_media ||
             inet_address_onlink(*out->ipv4_data, source, fib_result_gateway(result))))
            flags |= route_flag::do_redirect;
    }
    if (!is_ip(buffer) && out == &device)
        return -EINVAL;

    route_cache_entry* route = new_entry();
    if (!route)
        return -ENOBUFS;
    route->key = key;
    route->destination = destination;
    route->source = source;
    route->gateway = destination;
    route->input_interface = device.ifindex;
    route->dev = out;
    route->specific_destination = specific;
    route->input = ip_forward_datagram;
    route->output = ip_unicast_output;
    route_set_nexthop(*route, result);
    route->flags = flags;
    route_cache_entry* cached;
    int error =
        route_cache_insert(route_hash(destination, source, device.ifindex, tos), route, cached);
    if (!error)
        buffer.dst = cached;
    return error;
}

int ip_route_input_slow(skbuff& buffer, be32 destination, be32 source, u8 tos, netdevice& device)
{
    ipv4_device_info* info = device.ipv4_data;
    route_key key = {.destination = destination,
                     .source = source,
                     .input_interface = device.ifindex,
                     .tos = tos};
    if (!info)
        return -EINVAL;
    if (ipv4_is_multicast(source) || ipv4_is_class_e(source) || ipv4_is_loopback(source))
        return -EINVAL;
    if (destination == INADDR_BROADCAST || (!source && !destination))
        return broadcast_input(buffer, key, device, tos);
    if (ipv4_is_zero_network(source))
        return -EINVAL;
    if (ipv4_is_class_e(destination) || ipv4_is_zero_network(destination) ||
        ipv4_is_loopback(destination))
        return -EINVAL;

    forwarding_result result;
    if (forwarding_lookup(key, result)) {
        if (!info->conf.forwarding)
            return -EINVAL;
        return local_input_route(buffer, key, route_type::unreachable, 0,
                                 device_address(device, route_scope::universe), device,
                                 ENETUNREACH);
    }
    if (result.type == route_type::broadcast)
        return broadcast_input(buffer, key, device, tos);

    if (result.type == route_type::local) {
        u32 flags = 0;
        be32 specific;
        u32 tag = 0;
        int checked =
            fib_source_check(source, destination, tos, loopback_dev.ifindex, device, specific, tag);
        if (checked < 0)
            return -EINVAL;
        if (checked)
            flags |= route_flag::direct_source;
        return local_input_route(buffer, key, route_type::local, flags, destination, device, 0);
    }
    if (!info->conf.forwarding || result.type != route_type::unicast)
        return -EINVAL;

    return forwarding_route(buffer, key, result, device);
}

// A datagram to a group that the arrival device has joined is delivered here.
int ip_route_input_multicast(skbuff& buffer, be32 destination, be32 source, u8 tos,
                             netdevice& device)
{
    if (ipv4_is_multicast(source) || ipv4_is_class_e(source) || ipv4_is_loopback(source) ||
        !device.ipv4_data || !is_ip(buffer))
        return -EINVAL;
    route_key key = {.destination = destination,
                     .source = source,
                     .input_interface = device.ifindex,
                     .tos = tos};
    be32 specific;
    if (!source) {
        if (!ipv4_is_local_multicast(destination))
            return -EINVAL;
        specific = device_address(device, route_scope::link);
    } else {
        u32 tag = 0;
        if (fib_source_check(source, {}, tos, 0, device, specific, tag) < 0)
            return -EINVAL;
    }
    return local_input_route(buffer, key, route_type::multicast, route_flag::multicast, specific,
                             device, 0);
}

// Makes the route that an output lookup resolved.
struct output_plan {
    route_key key;            // as the caller asked
    be32 destination, source; // as resolved
    netdevice* device = nullptr;
    route_type type = route_type::unicast;
    u32 flags = 0;
    forwarding_result result;
    bool has_result = false;
};

// Settles the type and flags of the route from its destination and device.
int classify_output(output_plan& plan)
{
    netdevice& device = *plan.device;
    if (ipv4_is_loopback(plan.source) && !(device.flags & IFF_LOOPBACK))
        return -EINVAL;
    if (plan.destination == INADDR_BROADCAST)
        plan.type = route_type::broadcast;
    else if (ipv4_is_multicast(plan.destination))
        plan.type = route_type::multicast;
    else if (ipv4_is_class_e(plan.destination) || ipv4_is_zero_network(plan.destination))
        return -EINVAL;
    if (device.flags & IFF_LOOPBACK)
        plan.flags |= route_flag::local;
    if (plan.type == route_type::broadcast) {
        plan.flags |= route_flag::broadcast | route_flag::local;
        plan.has_result = false;
    } else if (plan.type == route_type::multicast) {
        // Delivered here too only when the device has joined the group.
        plan.flags |= route_flag::multicast | route_flag::local;
        if (!ipv4_mc_device_has_group(device, plan.destination))
            plan.flags &= ~route_flag::local;
        if (plan.has_result && plan.result.prefix_length < 4)
            plan.has_result = false;
    }
    return 0;
}

// Fills a new cache entry with the addresses, handlers and next hop of the plan.
void fill_output_route(route_cache_entry& route, const output_plan& plan)
{
    netdevice& device = *plan.device;
    route.key = plan.key;
    route.destination = plan.destination;
    route.source = plan.source;
    route.input_interface = plan.key.output_interface ? plan.key.output_interface : device.ifindex;
    route.gateway = plan.destination;
    route.specific_destination = plan.source;
    route.dev = &device;
    route.output = ip_unicast_output;
    if (plan.flags & route_flag::local) {
        route.input = ip_deliver_local;
        route.specific_destination = plan.destination;
    }
    if (plan.flags & (route_flag::broadcast | route_flag::multicast)) {
        route.specific_destination = plan.source;
        if ((plan.flags & route_flag::local) && !(device.flags & IFF_LOOPBACK))
            route.output = ip_multicast_output;
    }
    forwarding_result none = {.type = plan.type};
    route_set_nexthop(route, plan.has_result ? plan.result : none);
    route.type = plan.type;
    route.flags = plan.flags;
}

int make_output_route(output_plan& plan, route_cache_entry*& out)
{
    if (int error = classify_output(plan))
        return error;
    route_cache_entry* route = new_entry();
    if (!route)
        return -ENOBUFS;
    fill_output_route(*route, plan);
    return route_cache_insert(
        route_hash(plan.key.destination, plan.key.source, plan.key.output_interface, plan.key.tos),
        route, out);
}

// The device of a route out of a named interface, and the source it picks. 1 when the tables
// must still be asked, else the route made or an error.
int route_by_interface(output_plan& plan, route_scope scope, route_cache_entry*& out)
{
    be32 destination = plan.destination;
    netdevice* device = dev_get_by_index(plan.key.output_interface);
    if (!device || !device->ipv4_data)
        return -ENODEV;
    plan.device = device;
    if (ipv4_is_local_multicast(destination) || destination == INADDR_BROADCAST) {
        if (!plan.source)
            plan.source = device_address(*device, route_scope::link);
        return make_output_route(plan, out);
    }
    if (!plan.source) {
        if (ipv4_is_multicast(destination))
            plan.source = device_address(*device, scope);
        else if (!destination)
            plan.source = device_address(*device, route_scope::host);
    }
    return 1;
}

// An output route as the forwarding tables give it.
int route_by_tables(output_plan& plan, route_key& lookup, route_cache_entry*& out)
{
    if (forwarding_lookup(lookup, plan.result)) {
        if (!plan.key.output_interface)
            return -ENETUNREACH;
        if (!plan.source)
            plan.source = device_address(*plan.device, route_scope::link);
        plan.type = route_type::unicast;
        return make_output_route(plan, out);
    }
    plan.has_result = true;
    plan.type = plan.result.type;
    if (plan.type == route_type::nat)
        return -EINVAL;
    if (plan.type == route_type::local) {
        if (!plan.source)
            plan.source = plan.destination;
        plan.device = &loopback_dev;
        plan.has_result = false;
        plan.flags |= route_flag::local;
        return make_output_route(plan, out);
    }
    if (plan.result.prefix_length == 0 && plan.type == route_type::unicast &&
        !plan.key.output_interface && fib_result_gateway(plan.result) && plan.result.attributes &&
        plan.result.attributes->next_hop.scope == route_scope::link && fib_main_table)
        fib_main_table->select_default(*fib_main_table, lookup, plan.result);
    if (!plan.source)
        plan.source = fib_result_preferred_source(plan.result);
    plan.device = fib_result_device(plan.result);
    if (!plan.device)
        return -ENETUNREACH;
    return make_output_route(plan, out);
}

int ip_route_output_resolve(route_cache_entry*& out, be32 destination, be32 source, u8 tos,
                            s32 output_interface)
{
    tos &= TOS_KEY_MASK;
    output_plan plan;
    plan.key = {.destination = destination,
                .source = source,
                .input_interface = 0,
                .output_interface = output_interface,
                .tos = tos};
    plan.destination = destination;
    plan.source = source;
    route_key lookup = {.destination = destination,
                        .source = source,
                        .input_interface = loopback_dev.ifindex,
                        .output_interface = output_interface,
                        .tos = static_cast<u8>(tos & ROUTE_TOS_MASK),
                        .scope =
                            tos & ROUTE_TOS_ONLINK ? route_scope::link : route_scope::universe};

    if (source) {
        if (ipv4_is_multicast(source) || ipv4_is_class_e(source) || ipv4_is_zero_network(source))
            return -EINVAL;
        netdevice* owner = fib_local_device(source);
        if (!owner)
            return -EINVAL;
        if (!output_interface &&
            (ipv4_is_multicast(destination) || destination == INADDR_BROADCAST)) {
            plan.device = owner;
            return make_output_route(plan, out);
        }
    }
    if (output_interface) {
        if (int made = route_by_interface(plan, lookup.scope, out); made <= 0)
            return made;
    }
    if (!plan.destination) {
        plan.destination = plan.source;
        if (!plan.destination)
            plan.destination = plan.source = INADDR_LOOPBACK;
        plan.device = &loopback_dev;
        plan.type = route_type::local;
        plan.flags |= route_flag::local;
        return make_output_route(plan, out);
    }

    lookup.destination = plan.destination;
    return route_by_tables(plan, lookup, out);
}

} // namespace

// Replaces a cached output route by a copy that leaves by the new gateway, once the gateway's
// neighbour is usable. Until then the old route stays, and the neighbour is asked for.
void route_cache_redirect(unsigned chain, route_cache_entry& old, be32 new_gateway)
{
    route_cache_entry* copy = new_entry();
    if (!copy)
        return;
    *copy = old;
    copy->next = nullptr;
    copy->refcount = 1;
    copy->use_count = 1;
    copy->last_use = jiffies;
    copy->neighbour = nullptr;
    copy->hh = nullptr;
    copy->flags |= route_flag::redirected;
    copy->gateway = new_gateway;
    if (old.neighbour)
        old.neighbour->confirmed = jiffies;
    if (!arp_bind_route_neighbour(*copy) || !(copy->neighbour->state & neighbour_state::valid)) {
        if (copy->neighbour)
            neigh_event_send(*copy->neighbour, nullptr);
        discard(*copy);
        return;
    }

    {
        bottom_half_guard held;
        for (dst** slot = &route_cache_chains[chain]; *slot; slot = &(*slot)->next) {
            if (*slot == &old) {
                *slot = old.next;
                break;
            }
        }
    }
    route_cache_entry* cached;
    if (route_cache_insert(chain, copy, cached) == 0)
        drop_reference(*cached);
    route_cache_release(old);
}

const s8 tos_priority_table[16] = {0, 1, 0, 1, 2, 1, 2, 1, 6, 1, 6, 1, 4, 1, 4, 1};

int ip_route_input_cached(skbuff& buffer, be32 destination, be32 source, u8 tos, netdevice& device)
{
    tos &= ROUTE_TOS_MASK;
    unsigned chain = route_hash(destination, source, device.ifindex, tos);
    {
        bottom_half_guard held;
        for (dst* entry = route_cache_chains[chain]; entry; entry = entry->next) {
            route_cache_entry& route = route_of(*entry);
            if (route.key.destination == destination && route.key.source == source &&
                route.key.input_interface == device.ifindex && route.key.tos == tos &&
                route.key.output_interface == 0) {
                hit(route);
                buffer.dst = &route;
                return 0;
            }
        }
    }
    if (ipv4_is_multicast(destination)) {
        // Only groups that the arrival device has joined are taken in.
        if (!ipv4_mc_device_has_group(device, destination))
            return -EINVAL;
        return ip_route_input_multicast(buffer, destination, source, tos, device);
    }
    return ip_route_input_slow(buffer, destination, source, tos, device);
}

int ip_route_output(route_cache_entry*& route, be32 destination, be32 source, u8 tos,
                    s32 output_interface)
{
    tos &= TOS_KEY_MASK;
    unsigned chain = route_hash(destination, source, output_interface, tos);
    {
        bottom_half_guard held;
        for (dst* entry = route_cache_chains[chain]; entry; entry = entry->next) {
            route_cache_entry& cached = route_of(*entry);
            if (cached.key.destination == destination && cached.key.source == source &&
                cached.key.output_interface == output_interface && cached.key.tos == tos &&
                cached.key.input_interface == 0) {
                hit(cached);
                route = &cached;
                return 0;
            }
        }
    }
    return ip_route_output_resolve(route, destination, source, tos, output_interface);
}

void route_get_source(u8* area, const route_cache_entry& route)
{
    be32 source;
    if (route.key.input_interface == 0) {
        source = route.source;
    } else {
        forwarding_result result;
        if (forwarding_lookup(route.key, result) == 0)
            source = fib_result_preferred_source(result);
        else if (route.dev)
            source = inet_choose_source_address(route.dev, route.gateway, route_scope::universe);
    }
    store_unaligned(area, source);
}

void route_update_pmtu(dst& entry, u32 mtu)
{
    if (mtu >= entry.pmtu || mtu < IP_MIN_MTU || (entry.lock_mask & dst_metric_lock::mtu))
        return;
    entry.pmtu = mtu;
    u32 expires = jiffies + static_cast<u32>(std::max(route_tunables.mtu_expires, 0));
    if (!expires)
        expires = 1;
    if (!entry.expires || static_cast<s32>(entry.expires - expires) > 0)
        entry.expires = expires;
}
