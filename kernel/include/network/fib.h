// The forwarding tables: the configured IPv4 routes, which every routing decision consults, the
// local table first and the main table second.
//
// Tables change under `rtnl_sem` or from the address and device notifiers; chain links change
// with bottom halves held off, so that the receive bottom half always walks whole chains.
#pragma once

#include "lib/list.h"
#include "lib/user_ptr.h"
#include "network/route_key.h"
#include "network/utilities.h"

struct netdevice;
struct prefix_zone;

namespace fib_table_id {
constexpr u8 unspecified = 0; // the main table, for a request
constexpr u8 main = 254;
constexpr u8 local = 255;
} // namespace fib_table_id

// Who installed a route.
namespace route_protocol {
constexpr u8 kernel = 2;
constexpr u8 boot = 3;
} // namespace route_protocol

// Bits of `fib_next_hop::flags`, and the dead bit of `route_attributes::flags`.
namespace next_hop_flag {
constexpr u32 dead = 0x1;
constexpr u32 pervasive = 0x2;
constexpr u32 onlink = 0x4;
} // namespace next_hop_flag

// Indexes of `route_attributes::metrics`, one less than the numbers that requests use.
namespace route_metric {
constexpr unsigned lock = 0;
constexpr unsigned mtu = 1;
constexpr unsigned window = 2;
constexpr unsigned rtt = 3;
constexpr unsigned count = 4;
} // namespace route_metric

struct fib_next_hop {
    netdevice* device = nullptr;
    u32 flags = 0; // `next_hop_flag`
    route_scope scope = route_scope::universe;
    s32 output_index = 0;
    be32 gateway;
};

// Shared by every route whose attributes are equal; counted by the nodes that use it.
struct route_attributes {
    list_link link = {}; // on the list of all, the newest first
    s32 refcount = 0;
    u32 flags = 0; // the request's route flags, and `next_hop_flag::dead`
    u8 protocol = 0;
    be32 preferred_source; // 0: choose one
    u32 priority = 0;      // the lower wins
    u32 metrics[route_metric::count] = {};
    s32 next_hop_count = 1;
    fib_next_hop next_hop;
};

struct forwarding_result {
    const be32* prefix = nullptr; // the matching node's key
    u8 prefix_length = 0;
    u8 next_hop_index = 0;
    route_type type = route_type::unspecified;
    route_scope scope = route_scope::universe;
    route_attributes* attributes = nullptr; // null for a special result
};

// Kinds of `route_request::kind`.
namespace route_request_kind {
constexpr u16 new_route = 24;
constexpr u16 delete_route = 25;
} // namespace route_request_kind

// Bits of `route_request::request_flags`.
namespace route_request_flag {
constexpr u16 request = 0x1;
constexpr u16 replace = 0x100;
constexpr u16 exclusive = 0x200;
constexpr u16 create = 0x400;
constexpr u16 append = 0x800;
} // namespace route_request_flag

// The kind of a metrics block's header: items of a metric number and a 32-bit value follow.
constexpr u16 ROUTE_METRICS_KIND = 8;

struct route_metric_item {
    net_attribute header; // of length 8, type the metric number 1 to 4
    u32 value;
};
static_assert(sizeof(route_metric_item) == 8);

// One change asked of a table. Absent attributes are null.
struct route_request {
    u32 length = 0;
    u16 kind = 0;
    u16 request_flags = 0;
    u8 family = 0;
    u8 destination_length = 0; // the prefix length
    u8 source_length = 0;
    u8 tos = 0;
    u8 table = fib_table_id::unspecified;
    u8 protocol = 0;
    route_scope scope = route_scope::universe;
    route_type type = route_type::unspecified;
    u32 route_flags = 0;
    const be32* destination = nullptr;
    const be32* source = nullptr;
    const s32* input_index = nullptr;
    const s32* output_index = nullptr;
    const be32* gateway = nullptr;
    const u32* priority = nullptr;
    const be32* preferred_source = nullptr;
    const net_attribute* metrics = nullptr; // a block, its length in its header
    const net_attribute* multipath = nullptr;
};

constexpr unsigned PREFIX_LENGTHS = 33;   // 0 to 32
constexpr unsigned FIB_REPORT_LINE = 128; // bytes of a line of "route"

struct forwarding_table {
    u8 id = 0;
    // 0 found, 1 not, or the error that a route of the matching type gives.
    int (*lookup)(forwarding_table& table, const route_key& key, forwarding_result& result);
    int (*insert)(forwarding_table& table, const route_request& request);
    int (*remove)(forwarding_table& table, const route_request& request);
    int (*flush)(forwarding_table& table); // how many nodes went
    // Lines of FIB_REPORT_LINE bytes from line `first` on, at most `count`; how many.
    int (*get_info)(forwarding_table& table, char* buffer, int first, int count);
    void (*select_default)(forwarding_table& table, const route_key& key,
                           forwarding_result& result);
    prefix_zone* zones[PREFIX_LENGTHS] = {};
    prefix_zone* zone_list = nullptr; // the longest prefix first
};

extern forwarding_table* fib_local_table;
extern forwarding_table* fib_main_table;

// What a lookup that meets a route of each type returns, and the narrowest scope it may have.
struct route_type_property {
    int error;
    route_scope scope;
};
const route_type_property& route_type_properties(route_type type);

forwarding_table* fib_table_create(u8 id);

// 0 when either table finds a route, else -ENETUNREACH.
int forwarding_lookup(const route_key& key, forwarding_result& result);
route_type fib_address_type(be32 address);
netdevice* fib_local_device(be32 address);
// Negative when the source may not send to us by `device`; 1 when it is directly attached.
int fib_source_check(be32 source, be32 destination, u8 tos, s32 interface_index, netdevice& device,
                     be32& specific_destination, u32& class_tag);
be32 fib_chosen_source(const forwarding_result& result);
int fib_gateway_known(be32 gateway, const netdevice* device);
int fib_mark_dead(be32 local, const netdevice* device, bool force);
void fib_purge_tables();

// The parts of a result that an unset one leaves to the next hop.
inline netdevice* fib_result_device(const forwarding_result& result)
{
    return result.attributes ? result.attributes->next_hop.device : nullptr;
}

inline be32 fib_result_gateway(const forwarding_result& result)
{
    return result.attributes ? result.attributes->next_hop.gateway : be32{};
}

inline be32 fib_result_preferred_source(const forwarding_result& result)
{
    if (result.attributes && result.attributes->preferred_source)
        return result.attributes->preferred_source;
    return fib_chosen_source(result);
}

// The route cache empties itself this many ticks later; negative: after its own least delay.
void route_cache_schedule_flush(int delay);

// The add-route and delete-route requests of IPv4 sockets. 0 or an error.
int ip_rt_ioctl(unsigned command, user_ptr<const void> argument);
