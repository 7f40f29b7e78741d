// Route attributes: what a route says beyond its prefix, shared by every node whose attributes
// are equal and counted by those nodes. All records are on one list, the newest first; it changes
// under `rtnl_sem`, and the bottom half only reads records that nodes point to.

#include "abi/errno.h"
#include "core/printk.h"
#include "fib_internal.h"
#include "lib/string.h"
#include "memory/slab.h"

namespace {

constinit list<route_attributes, &route_attributes::link> all_attributes;

constexpr route_type_property type_properties[] = {
    {0, route_scope::nowhere},        // unspecified
    {0, route_scope::universe},       // unicast
    {0, route_scope::host},           // local
    {0, route_scope::link},           // broadcast
    {0, route_scope::link},           // anycast
    {0, route_scope::universe},       // multicast
    {-EINVAL, route_scope::universe}, // blackhole
    {-EHOSTUNREACH, route_scope::universe},
    {-EACCES, route_scope::universe}, // prohibit
    {-EAGAIN, route_scope::universe}, // throw
    {-EINVAL, route_scope::nowhere},  // nat
    {-EINVAL, route_scope::nowhere},  // external
};

constexpr route_type LAST_TYPE = route_type::external;
static_assert(std::size(type_properties) == static_cast<size_t>(LAST_TYPE) + 1);

// Takes the metrics of a request's block; -EINVAL for a number that no metric has.
int take_metrics(route_attributes& attributes, const net_attribute& block)
{
    const u8* at = reinterpret_cast<const u8*>(&block) + sizeof block;
    int left = block.length - static_cast<int>(sizeof block);
    while (left >= static_cast<int>(sizeof(net_attribute))) {
        auto item = load_unaligned<net_attribute>(at);
        if (item.length < sizeof(net_attribute) || item.length > left)
            break;
        if (item.type > route_metric::count)
            return -EINVAL;
        if (item.type && item.length >= sizeof(route_metric_item))
            attributes.metrics[item.type - 1] = load_unaligned<u32>(at + sizeof item);
        int step = (item.length + 3) & ~3;
        at += step;
        left -= step;
    }
    return 0;
}

bool same_next_hop(const fib_next_hop& one, const fib_next_hop& other)
{
    return one.output_index == other.output_index && one.gateway == other.gateway &&
           one.scope == other.scope &&
           (one.flags & ~next_hop_flag::dead) == (other.flags & ~next_hop_flag::dead);
}

route_attributes* equal_record(const route_attributes& wanted)
{
    for (route_attributes& record : all_attributes) {
        if (record.next_hop_count == wanted.next_hop_count && record.protocol == wanted.protocol &&
            record.preferred_source == wanted.preferred_source &&
            record.priority == wanted.priority &&
            record.metrics[route_metric::mtu] == wanted.metrics[route_metric::mtu] &&
            record.metrics[route_metric::window] == wanted.metrics[route_metric::window] &&
            record.metrics[route_metric::rtt] == wanted.metrics[route_metric::rtt] &&
            (record.flags & ~next_hop_flag::dead) == (wanted.flags & ~next_hop_flag::dead) &&
            same_next_hop(record.next_hop, wanted.next_hop))
            return &record;
    }
    return nullptr;
}

// The checks that depend on the route's type and scope.
int check_attributes(const route_request& request, route_attributes& attributes)
{
    if (route_type_properties(request.type).error) {
        if (request.gateway || request.output_index || request.multipath)
            return -EINVAL;
        return 0;
    }
    if (request.scope == route_scope::nowhere)
        return -EINVAL;
    if (request.scope == route_scope::host) {
        if (request.gateway)
            return -EINVAL;
        attributes.next_hop.scope = route_scope::nowhere;
    }
    if (int error = fib_check_next_hop(request, attributes.next_hop))
        return error;
    if (attributes.preferred_source &&
        !(request.type == route_type::local && request.destination &&
          *request.destination == attributes.preferred_source) &&
        fib_address_type(attributes.preferred_source) != route_type::local)
        return -EINVAL;
    return 0;
}

} // namespace

const route_type_property& route_type_properties(route_type type)
{
    return type_properties[static_cast<size_t>(type) <= static_cast<size_t>(LAST_TYPE)
                               ? static_cast<size_t>(type)
                               : static_cast<size_t>(route_type::unspecified)];
}

route_attributes* fib_create_attributes(const route_request& request, int& error)
{
    error = -EINVAL;
    if (request.type > LAST_TYPE ||
        static_cast<u8>(request.scope) < static_cast<u8>(route_type_properties(request.type).scope))
        return nullptr;

    auto* attributes = kmalloc_new<route_attributes>(ALLOC_KERNEL);
    if (!attributes) {
        error = -ENOBUFS;
        return nullptr;
    }
    attributes->protocol = request.protocol;
    attributes->flags = request.route_flags;
    if (request.priority)
        attributes->priority = *request.priority;
    error = request.metrics ? take_metrics(*attributes, *request.metrics) : 0;
    if (request.preferred_source)
        attributes->preferred_source = *request.preferred_source;
    if (!error && request.multipath)
        error = -EINVAL;
    if (!error) {
        if (request.output_index)
            attributes->next_hop.output_index = *request.output_index;
        if (request.gateway)
            attributes->next_hop.gateway = *request.gateway;
        attributes->next_hop.flags = request.route_flags;
        error = check_attributes(request, *attributes);
    }
    if (error) {
        kmalloc_delete(attributes);
        return nullptr;
    }

    if (route_attributes* shared = equal_record(*attributes)) {
        kmalloc_delete(attributes);
        ++shared->refcount;
        return shared;
    }
    attributes->refcount = 1;
    all_attributes.push_front(*attributes);
    return attributes;
}

void fib_release_attributes(route_attributes& attributes)
{
    if (--attributes.refcount > 0)
        return;
    attributes.link.unlink();
    kmalloc_delete(&attributes);
}

int fib_match_attributes(route_type type, route_attributes& attributes, const route_key& key,
                         forwarding_result& result)
{
    if (int error = route_type_properties(type).error)
        return error;
    if (attributes.flags & next_hop_flag::dead)
        return 1;
    switch (type) {
    case route_type::unicast:
    case route_type::local:
    case route_type::broadcast:
    case route_type::anycast:
    case route_type::multicast: {
        const fib_next_hop& hop = attributes.next_hop;
        if (hop.flags & next_hop_flag::dead ||
            (key.output_interface && key.output_interface != hop.output_index))
            return 1;
        result.attributes = &attributes;
        result.next_hop_index = 0;
        return 0;
    }
    default:
        printk("<7>impossible 102\n");
        return -EINVAL;
    }
}

int fib_gateway_known(be32 gateway, const netdevice* device)
{
    for (const route_attributes& record : all_attributes) {
        const fib_next_hop& hop = record.next_hop;
        if (!(record.flags & next_hop_flag::dead) && !(hop.flags & next_hop_flag::dead) &&
            hop.device == device && hop.gateway == gateway)
            return 0;
    }
    return -1;
}

int fib_mark_dead(be32 local, const netdevice* device, bool force)
{
    int marked = 0;
    for (route_attributes& record : all_attributes) {
        if (local && record.preferred_source == local) {
            record.flags |= next_hop_flag::dead;
            ++marked;
            continue;
        }
        if (!device)
            continue;
        fib_next_hop& hop = record.next_hop;
        if (!(hop.flags & next_hop_flag::dead)) {
            if (hop.device != device || (!force && hop.scope == route_scope::nowhere))
                continue;
            hop.flags |= next_hop_flag::dead;
        }
        record.flags |= next_hop_flag::dead;
        ++marked;
    }
    return marked;
}
