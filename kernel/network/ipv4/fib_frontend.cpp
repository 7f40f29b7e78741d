// What feeds the forwarding tables: the kernel's own routes for each interface address, the
// reactions to devices going up, down and away, and the two route requests of IPv4 sockets.
//
// All of it runs under `rtnl_sem`: the requests take it, and the notifiers are called by holders.

#include "abi/capability.h"
#include "abi/errno.h"
#include "abi/netdevice.h"
#include "abi/route.h"
#include "core/printk.h"
#include "core/task.h"
#include "cpu_board/user_access.h"
#include "fib_internal.h"
#include "network/arp.h"
#include "network/inet_address.h"
#include "network/ip.h"
#include "network/netdevice.h"

#include <algorithm>
#include <bit>

namespace {

constexpr unsigned ADD_ROUTE = 0x890b;
constexpr unsigned DELETE_ROUTE = 0x890c;
constexpr u32 REQUEST_HEADER_LENGTH = 28;
constexpr be32 ALL_ONES = be32::from_raw(0xffffffff);

// Adds or deletes a route that an interface address brings.
void fib_kernel_route(u16 kind, route_type type, be32 destination, u8 length,
                      const ipv4_interface_address& primary)
{
    forwarding_table* table = type == route_type::unicast ? fib_main_table : fib_local_table;
    if (!table)
        return;
    s32 index = primary.device_info->device->ifindex;
    route_request request = {
        .length = REQUEST_HEADER_LENGTH,
        .kind = kind,
        .request_flags =
            route_request_flag::request | route_request_flag::create | route_request_flag::append,
        .family = AF_INET,
        .destination_length = length,
        .table = table->id,
        .protocol = route_protocol::kernel,
        .scope = type == route_type::local ? route_scope::host : route_scope::link,
        .type = type,
        .destination = &destination,
        .output_index = &index,
        .preferred_source = &primary.local,
    };
    if (kind == route_request_kind::new_route)
        table->insert(*table, request);
    else
        table->remove(*table, request);
}

void add_route(route_type type, be32 destination, u8 length, const ipv4_interface_address& primary)
{
    fib_kernel_route(route_request_kind::new_route, type, destination, length, primary);
}

void delete_route(route_type type, be32 destination, u8 length,
                  const ipv4_interface_address& primary)
{
    fib_kernel_route(route_request_kind::delete_route, type, destination, length, primary);
}

// The primary address that a secondary one shares its prefix with.
const ipv4_interface_address* primary_of(const ipv4_interface_address& address, const char* who)
{
    if (!is_secondary(address))
        return &address;
    const ipv4_interface_address* primary =
        inet_address_by_prefix(*address.device_info, address.address & address.mask, address.mask);
    if (!primary)
        printk("<7>%s: bug: prim == NULL\n", who);
    return primary;
}

route_type network_route_type(const netdevice& device)
{
    return device.flags & IFF_LOOPBACK ? route_type::local : route_type::unicast;
}

void fib_add_ifaddr(const ipv4_interface_address& address)
{
    const netdevice& device = *address.device_info->device;
    be32 prefix = address.address & address.mask;
    const ipv4_interface_address* primary = primary_of(address, "fib_add_ifaddr");
    if (!primary)
        return;
    add_route(route_type::local, address.local, 32, *primary);
    if (!device.is_up())
        return;
    if (address.broadcast && address.broadcast != ALL_ONES)
        add_route(route_type::broadcast, address.broadcast, 32, *primary);
    if (!ipv4_is_zero_network(prefix) && !is_secondary(address) &&
        (prefix != address.local || address.prefix_length < 32)) {
        add_route(network_route_type(device), prefix, address.prefix_length, *primary);
        if (address.prefix_length < 31) {
            add_route(route_type::broadcast, prefix, 32, *primary);
            add_route(route_type::broadcast, prefix | ~address.mask, 32, *primary);
        }
    }
}

// `address` has left its device's list already.
void fib_del_ifaddr(const ipv4_interface_address& address)
{
    const netdevice& device = *address.device_info->device;
    be32 broadcast = address.address | ~address.mask;
    be32 any = address.address & address.mask;
    if (!is_secondary(address))
        delete_route(network_route_type(device), any, address.prefix_length, address);
    const ipv4_interface_address* primary = primary_of(address, "fib_del_ifaddr");
    if (!primary)
        return;

    bool local_kept = false, broadcast_kept = false, network_broadcast_kept = false,
         zero_broadcast_kept = false;
    for (const ipv4_interface_address& other : address.device_info->addresses) {
        local_kept |= other.local == address.local;
        broadcast_kept |= other.broadcast == address.broadcast;
        network_broadcast_kept |= other.broadcast == broadcast;
        zero_broadcast_kept |= other.broadcast == any;
    }
    if (!broadcast_kept)
        delete_route(route_type::broadcast, address.broadcast, 32, *primary);
    if (!network_broadcast_kept)
        delete_route(route_type::broadcast, broadcast, 32, *primary);
    if (!zero_broadcast_kept)
        delete_route(route_type::broadcast, any, 32, *primary);
    if (local_kept)
        return;
    delete_route(route_type::local, address.local, 32, *primary);
    if (fib_address_type(address.local) != route_type::local &&
        fib_mark_dead(address.local, nullptr, false))
        fib_purge_tables();
}

void fib_disable_device(const netdevice& device, bool force)
{
    if (fib_mark_dead(be32{}, &device, force))
        fib_purge_tables();
    route_cache_schedule_flush(0);
    arp_device_down(const_cast<netdevice&>(device));
}

int fib_address_event(notifier_entry&, int event, void* data)
{
    auto& address = *static_cast<ipv4_interface_address*>(data);
    if (event == inet_address_event::up) {
        fib_add_ifaddr(address);
        route_cache_schedule_flush(-1);
    } else if (event == inet_address_event::down) {
        ipv4_device_info* info = address.device_info;
        if (info && info->addresses.empty()) {
            fib_disable_device(*info->device, true);
        } else {
            fib_del_ifaddr(address);
            route_cache_schedule_flush(-1);
        }
    }
    return 0;
}

constinit notifier_entry fib_address_notifier = {.call = fib_address_event};

// A route request as the tables take it, with the attributes it points to.
struct converted_route {
    route_request request;
    be32 destination;
    be32 gateway;
    u32 priority;
    s32 output_index;
    struct {
        net_attribute header;
        route_metric_item items[3];
    } metrics;
};
static_assert(sizeof converted_route::metrics == 28);

bool contiguous(be32 mask)
{
    u32 bits = mask.host();
    return (~bits & (~bits + 1)) == 0;
}

// The prefix length of a route entry: 32 for a host, else that of its contiguous mask.
int prefix_length_of(const route_entry_record& record, u8& length)
{
    if (record.flags & RTF_HOST) {
        length = 32;
        return 0;
    }
    be32 mask = record.mask.address;
    if (record.mask.family != AF_INET && (record.mask.family != 0 || mask))
        return -EAFNOSUPPORT;
    if ((record.destination.address & ~mask) || !contiguous(mask))
        return -EINVAL;
    length = static_cast<u8>(std::popcount(mask.host()));
    return 0;
}

// The output interface of a route entry that names its device.
int output_device_of(const route_entry_record& record, converted_route& out)
{
    char name[IFNAMSIZ];
    long copied = user_copy_string_in(name, user_ptr<const char>(record.device_name), IFNAMSIZ - 1);
    if (copied < 0)
        return -EFAULT;
    name[std::min(copied, static_cast<long>(IFNAMSIZ - 1))] = '\0';
    netdevice* device = dev_get(name);
    if (!device)
        return -ENODEV;
    out.output_index = device->ifindex;
    out.request.output_index = &out.output_index;
    return 0;
}

// The MTU, window and initial round-trip time of a route entry, as the tables' metrics.
void convert_metrics(const route_entry_record& record, converted_route& out)
{
    unsigned count = 0;
    auto add = [&](u16 number, u32 value) {
        out.metrics.items[count++] = {
            .header = {.length = sizeof(route_metric_item), .type = number}, .value = value};
    };
    if (record.flags & RTF_MTU)
        add(route_metric::mtu + 1, record.mtu);
    if (record.flags & RTF_WINDOW)
        add(route_metric::window + 1, record.window);
    if (record.flags & RTF_IRTT)
        add(route_metric::rtt + 1, record.initial_rtt);
    out.metrics.header = {
        .length = static_cast<u16>(sizeof(net_attribute) + count * sizeof(route_metric_item)),
        .type = ROUTE_METRICS_KIND};
    out.request.metrics = &out.metrics.header;
}

int fib_convert_route_entry(unsigned command, const route_entry_record& record,
                            converted_route& out)
{
    if (record.destination.family != AF_INET)
        return -EAFNOSUPPORT;
    route_request& request = out.request;
    request = {};
    be32 destination = record.destination.address;
    if (int error = prefix_length_of(record, request.destination_length))
        return error;
    request.length = REQUEST_HEADER_LENGTH;
    request.family = AF_INET;
    if (command == DELETE_ROUTE) {
        request.kind = route_request_kind::delete_route;
    } else {
        request.kind = route_request_kind::new_route;
        request.request_flags = route_request_flag::request | route_request_flag::create;
        request.protocol = route_protocol::boot;
    }
    out.destination = destination;
    request.destination = &out.destination;
    if (record.metric) {
        out.priority = static_cast<u32>(record.metric - 1);
        request.priority = &out.priority;
    }
    if (record.flags & RTF_REJECT) {
        request.scope = route_scope::host;
        request.type = route_type::unreachable;
        return 0;
    }
    request.scope = route_scope::nowhere;
    request.type = route_type::unicast;
    if (record.device_name) {
        if (int error = output_device_of(record, out))
            return error;
    }
    if (record.gateway.family == AF_INET && record.gateway.address) {
        out.gateway = record.gateway.address;
        request.gateway = &out.gateway;
        if ((record.flags & RTF_GATEWAY) && fib_address_type(out.gateway) == route_type::unicast)
            request.scope = route_scope::universe;
    }
    if (command == DELETE_ROUTE)
        return 0;
    if ((record.flags & RTF_GATEWAY) && !request.gateway)
        return -EINVAL;
    if (request.scope == route_scope::nowhere)
        request.scope = route_scope::link;

    if (record.flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT))
        convert_metrics(record, out);
    return 0;
}

} // namespace

int ip_rt_ioctl(unsigned command, user_ptr<const void> argument)
{
    if (command != ADD_ROUTE && command != DELETE_ROUTE)
        return -EINVAL;
    if (!capable(capability::net_admin))
        return -EPERM;
    route_entry_record record;
    if (user_copy_in(&record, argument, sizeof record))
        return -EFAULT;

    converted_route converted;
    rtnl_lock();
    int error = fib_convert_route_entry(command, record, converted);
    if (!error && fib_main_table) {
        const route_request& request = converted.request;
        error = command == DELETE_ROUTE ? fib_main_table->remove(*fib_main_table, request)
                                        : fib_main_table->insert(*fib_main_table, request);
    }
    rtnl_unlock();
    return error;
}

namespace {

int fib_device_event(notifier_entry&, int event, void* data)
{
    auto& device = *static_cast<netdevice*>(data);
    ipv4_device_info* info = device.ipv4_data;
    if (!info)
        return 0;
    switch (event) {
    case netdev_event::up:
        for (const ipv4_interface_address& address : info->addresses)
            fib_add_ifaddr(address);
        route_cache_schedule_flush(-1);
        break;
    case netdev_event::down:
        fib_disable_device(device, false);
        break;
    case netdev_event::unregistered:
        fib_disable_device(device, true);
        break;
    case netdev_event::change:
    case netdev_event::change_mtu:
        route_cache_schedule_flush(0);
        break;
    default:
        break;
    }
    return 0;
}

constinit notifier_entry fib_device_notifier = {.call = fib_device_event};

} // namespace

void fib_frontend_init()
{
    register_netdevice_notifier(fib_device_notifier);
    inet_address_notifier_register(fib_address_notifier);
}
