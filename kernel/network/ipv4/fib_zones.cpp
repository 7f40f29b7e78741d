// A forwarding table's zones: one per prefix length in use, searched from the longest prefix to
// the shortest, each a small hash of sorted chains of nodes. Deleting the last node of a key
// leaves a zombie, which a re-insertion of the key replaces and the next purge removes.
//
// Changes run under `rtnl_sem` or in the notifiers; every link and unlink runs with bottom halves
// held off, since the receive path looks routes up in the bottom half.

#include "abi/errno.h"
#include "core/bottom_half.h"
#include "fib_internal.h"
#include "memory/slab.h"
#include "network/neighbour.h"

constinit int fib_zombie_count = 0;

namespace {

// Longest-prefix search. 0 with `result` filled, 1 for none, or a route type's error.
int fib_zone_lookup(forwarding_table& table, const route_key& key, forwarding_result& result)
{
    for (prefix_zone* zone = table.zone_list; zone; zone = zone->next) {
        be32 wanted = key.destination & zone->mask;
        for (prefix_node* node = zone->buckets[zone->bucket_of(wanted)]; node; node = node->next) {
            if (node->key.raw() > wanted.raw())
                break;
            if (node->key != wanted)
                continue;
            node->state |= prefix_node_state::accessed;
            if (node->is_zombie() || static_cast<u8>(node->scope) < static_cast<u8>(key.scope))
                continue;
            int match = fib_match_attributes(node->type, *node->attributes, key, result);
            if (match == 0) {
                result.prefix = &node->key;
                result.prefix_length = zone->prefix_length;
                result.type = node->type;
                result.scope = node->scope;
                return 0;
            }
            if (match < 0)
                return match;
        }
    }
    return 1;
}

prefix_zone* fib_zone_create(forwarding_table& table, u8 length)
{
    auto* zone = kmalloc_new<prefix_zone>(ALLOC_KERNEL);
    if (!zone)
        return nullptr;
    zone->prefix_length = length;
    zone->mask = prefix_mask(length);
    if (length == 0) {
        zone->divisor = 1;
        zone->hash_mask = 0;
    }

    // Into the list behind the longer prefixes.
    prefix_zone** slot = &table.zone_list;
    while (*slot && (*slot)->prefix_length > length)
        slot = &(*slot)->next;
    bottom_half_guard held;
    zone->next = *slot;
    *slot = zone;
    table.zones[length] = zone;
    return zone;
}

void free_node(prefix_node* node)
{
    fib_release_attributes(*node->attributes);
    kmalloc_delete(node);
}

// The zone of a request's prefix and its key, or the error.
int zone_key_of(const prefix_zone& zone, const route_request& request, be32& key)
{
    key = request.destination ? *request.destination : be32{};
    if (key & ~zone.mask)
        return -EINVAL;
    return 0;
}

bool at_least(const prefix_node& node, be32 key)
{
    return node.key.raw() >= key.raw();
}

// Unlinks a node from its chain and frees it; the route cache is flushed if it was used.
void unlink_node(prefix_zone& zone, prefix_node** slot)
{
    prefix_node* node = *slot;
    {
        bottom_half_guard held;
        *slot = node->next;
    }
    if (node->state & prefix_node_state::accessed)
        route_cache_schedule_flush(-1);
    free_node(node);
    --zone.entries;
}

// Where a new node goes in a chain sorted by key: in place of a zombie of the key, or behind the
// nodes of the key with higher preference. A replacement takes the place of the node it replaces.
struct insert_place {
    prefix_node** slot;
    prefix_node** replaced = nullptr;
    bool creating = true;
};

// Moves the place from the key's first node to where the node goes, or refuses with -EEXIST.
int find_place(insert_place& place, const route_request& request,
               const route_attributes* attributes, be32 key)
{
    prefix_node**& slot = place.slot;
    if (*slot && (*slot)->is_zombie() && (*slot)->key == key) {
        place.replaced = slot;
        slot = &(*slot)->next;
        return 0;
    }
    while (*slot && (*slot)->key == key && (*slot)->attributes->priority < attributes->priority)
        slot = &(*slot)->next;
    prefix_node* same = *slot;
    if (!same || same->key != key || same->attributes->priority != attributes->priority)
        return 0;
    if (request.request_flags & route_request_flag::exclusive)
        return -EEXIST;
    if (request.request_flags & route_request_flag::replace) {
        place.replaced = slot;
        slot = &same->next;
        place.creating = false;
        return 0;
    }
    prefix_node** first = slot;
    for (; *slot && (*slot)->key == key; slot = &(*slot)->next) {
        prefix_node& node = **slot;
        if (node.attributes->priority != attributes->priority)
            break;
        if (node.type == request.type && node.scope == request.scope &&
            node.attributes == attributes)
            return -EEXIST;
    }
    if (!(request.request_flags & route_request_flag::append))
        slot = first;
    return 0;
}

// Links a node of the request's attributes into its chain, in place of any it replaces.
int link_node(prefix_zone& zone, const route_request& request, route_attributes* attributes,
              be32 key)
{
    insert_place place{.slot = &zone.buckets[zone.bucket_of(key)]};
    while (*place.slot && !at_least(**place.slot, key))
        place.slot = &(*place.slot)->next;
    if (int error = find_place(place, request, attributes, key))
        return error;
    if (place.creating && !(request.request_flags & route_request_flag::create))
        return -ENOENT;

    auto* node = kmalloc_new<prefix_node>(ALLOC_KERNEL);
    if (!node)
        return -ENOBUFS;
    node->key = key;
    node->type = request.type;
    node->scope = request.scope;
    node->attributes = attributes;
    {
        bottom_half_guard held;
        node->next = *place.slot;
        *place.slot = node;
    }
    ++zone.entries;

    if (place.replaced)
        unlink_node(zone, place.replaced);
    else
        route_cache_schedule_flush(-1);
    return 0;
}

int fib_zone_insert(forwarding_table& table, const route_request& request)
{
    if (request.destination_length >= PREFIX_LENGTHS)
        return -EINVAL;
    prefix_zone* zone = table.zones[request.destination_length];
    if (!zone && !(zone = fib_zone_create(table, request.destination_length)))
        return -ENOBUFS;
    be32 key;
    if (int error = zone_key_of(*zone, request, key))
        return error;

    int error = 0;
    route_attributes* attributes = fib_create_attributes(request, error);
    if (!attributes)
        return error;
    error = link_node(*zone, request, attributes, key);
    if (error)
        fib_release_attributes(*attributes);
    return error;
}

// Whether a node's next hop is the one the request names.
bool next_hop_equal(const route_request& request, const route_attributes& attributes)
{
    if (request.priority && *request.priority != attributes.priority)
        return false;
    if (request.output_index && *request.output_index != attributes.next_hop.output_index)
        return false;
    return !request.gateway || *request.gateway == attributes.next_hop.gateway;
}

bool deletes(const route_request& request, const prefix_node& node)
{
    return (request.type == route_type::unspecified || node.type == request.type) &&
           (request.scope == route_scope::nowhere || node.scope == request.scope) &&
           (request.protocol == 0 || node.attributes->protocol == request.protocol) &&
           next_hop_equal(request, *node.attributes);
}

int fib_zone_delete(forwarding_table& table, const route_request& request)
{
    if (request.destination_length >= PREFIX_LENGTHS)
        return -EINVAL;
    prefix_zone* zone = table.zones[request.destination_length];
    if (!zone)
        return -ESRCH;
    be32 key;
    if (int error = zone_key_of(*zone, request, key))
        return error;

    prefix_node** slot = &zone->buckets[zone->bucket_of(key)];
    for (; *slot && (*slot)->key != key; slot = &(*slot)->next) {
        if (at_least(**slot, key))
            return -ESRCH;
    }

    int matched = 0;
    prefix_node** chosen = nullptr;
    for (; *slot && (*slot)->key == key; slot = &(*slot)->next) {
        if ((*slot)->is_zombie())
            return -ESRCH;
        ++matched;
        if (!chosen && deletes(request, **slot))
            chosen = slot;
    }
    if (!chosen)
        return -ESRCH;

    if (matched > 1) {
        unlink_node(*zone, chosen);
        return 0;
    }
    // The last node of its key stays as a zombie until the next purge.
    // A lookup in the bottom half sets the accessed bit in the same byte.
    prefix_node& node = **chosen;
    bool accessed;
    {
        bottom_half_guard held;
        accessed = node.state & prefix_node_state::accessed;
        node.state = static_cast<u8>((node.state | prefix_node_state::zombie) &
                                     ~prefix_node_state::accessed);
    }
    if (accessed)
        route_cache_schedule_flush(-1);
    if (++fib_zombie_count > FIB_ZOMBIES_BEFORE_PURGE)
        fib_purge_tables();
    return 0;
}

int fib_zone_flush(forwarding_table& table)
{
    int freed = 0;
    fib_zombie_count = 0;
    for (prefix_zone* zone = table.zone_list; zone; zone = zone->next) {
        int found = 0;
        for (prefix_node*& head : zone->buckets) {
            prefix_node** slot = &head;
            while (prefix_node* node = *slot) {
                if (!node->is_zombie() && !(node->attributes->flags & next_hop_flag::dead)) {
                    slot = &node->next;
                    continue;
                }
                {
                    bottom_half_guard held;
                    *slot = node->next;
                }
                free_node(node);
                ++found;
            }
        }
        zone->entries -= found;
        freed += found;
    }
    return freed;
}

// Whether the gateway of a default route may not answer, by its ARP entry. A reachable gateway
// answers; a usable one does too unless it was the choice last time, when it, like the first
// unknown one after that choice, can at most become the last resort.
bool default_is_dead(route_attributes& candidate, int position, route_attributes*& last_resort,
                     int& last_position, int remembered)
{
    const fib_next_hop& hop = candidate.next_hop;
    u8 state = hop.device ? fib_gateway_state(hop.gateway, *hop.device) : neighbour_state::none;
    if (state & neighbour_state::reachable)
        return false;
    bool usable = state & neighbour_state::valid;
    if (usable && position != remembered)
        return false;
    if (usable || (!last_resort && position > remembered)) {
        last_resort = &candidate;
        last_position = position;
    }
    return true;
}

int last_default = -1;

// Among default routes of equal priority, prefers one whose gateway answers, turn about.
void fib_choose_default(forwarding_table& table, const route_key&, forwarding_result& result)
{
    prefix_zone* zone = table.zones[0];
    if (!zone || !result.attributes)
        return;
    route_attributes* previous = nullptr;
    route_attributes* last_resort = nullptr;
    int last_position = -1;
    int position = -1;
    for (prefix_node* node = zone->buckets[0]; node; node = node->next) {
        route_attributes& candidate = *node->attributes;
        if (node->is_zombie() || node->scope != result.scope || node->type != route_type::unicast)
            continue;
        if (candidate.priority > result.attributes->priority)
            break;
        if (!candidate.next_hop.gateway || candidate.next_hop.scope != route_scope::link)
            continue;
        node->state |= prefix_node_state::accessed;
        if (!previous) {
            if (&candidate != result.attributes)
                return; // not a choice among these: the remembered one stays
        } else if (!default_is_dead(*previous, position, last_resort, last_position,
                                    last_default)) {
            result.attributes = previous;
            last_default = position;
            return;
        }
        previous = &candidate;
        ++position;
    }
    if (position <= 0 || !previous) {
        last_default = -1;
        return;
    }
    if (!default_is_dead(*previous, position, last_resort, last_position, last_default)) {
        result.attributes = previous;
        last_default = position;
        return;
    }
    if (last_position >= 0)
        result.attributes = last_resort;
    last_default = last_position;
}

} // namespace

forwarding_table* fib_table_create(u8 id)
{
    auto* table = kmalloc_new<forwarding_table>(ALLOC_KERNEL);
    if (!table)
        return nullptr;
    table->id = id;
    table->lookup = fib_zone_lookup;
    table->insert = fib_zone_insert;
    table->remove = fib_zone_delete;
    table->flush = fib_zone_flush;
    table->get_info = fib_zone_get_info;
    table->select_default = fib_choose_default;
    return table;
}
