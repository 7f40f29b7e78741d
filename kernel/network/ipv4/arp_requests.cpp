// The requests that read, set and delete ARP entries, and the "arp" report.
//
// The requests come from tasks and hold `rtnl_sem`; the report walks the chains with bottom halves
// held off.

#include "abi/arp.h"
#include "core/bottom_half.h"
#include "core/task.h"
#include "cpu_board/user_access.h"
#include "filesystems/procfs.h"
#include "network/arp.h"
#include "network/inet_address.h"
#include "network/inet_text.h"
#include "network/ip_route.h"
#include "network/netdevice.h"
#include "network/utilities.h"

#include <string.h>

namespace {

namespace request {
constexpr unsigned delete_entry = 0x8953;
constexpr unsigned get_entry = 0x8954;
constexpr unsigned set_entry = 0x8955;
} // namespace request

constexpr be32 HOST_MASK = be32::from_host(0xffffffff);
constexpr u32 PROXY_FLAGS = ATF_PUBL | ATF_PERM;
constexpr size_t LINK_ADDRESS_SHOWN = 9; // bytes at most
constexpr size_t LINK_TEXT = 3 * LINK_ADDRESS_SHOWN;

u32 flags_of_state(u8 state)
{
    if (state & neighbour_state::permanent)
        return ATF_PERM | ATF_COM;
    if (state & neighbour_state::valid)
        return ATF_COM;
    return 0;
}

// Proxy ARP for a device, or for all without one. 0, or -ENXIO without IPv4 on the device.
int set_proxy_switch(netdevice* device, int on)
{
    if (!device) {
        ipv4_devconf.proxy_arp = on;
        return 0;
    }
    if (!device->ipv4_data)
        return -ENXIO;
    device->ipv4_data->conf.proxy_arp = on;
    return 0;
}

// Without a device named, the one that the address is reached by on its own network.
int device_by_route(be32 address, netdevice*& device)
{
    if (device)
        return 0;
    route_cache_entry* route;
    if (int error = ip_route_output(route, address, be32{}, ROUTE_TOS_ONLINK, 0))
        return error;
    device = route->dev;
    drop_reference(*route);
    return device ? 0 : -EINVAL;
}

int arp_entry_get(arp_request_record& record, netdevice& device)
{
    be32 address = record.protocol_address.address;
    neighbour* entry = neigh_find(arp_tbl, &address, device);
    if (!entry)
        return -ENXIO;
    {
        bottom_half_guard held;
        memcpy(record.hardware_address.data, entry->link_addr, device.addr_len);
        record.flags = flags_of_state(entry->state);
    }
    record.hardware_address.family = device.type;
    strncpy(record.device, device.name, IFNAMSIZ);
    neigh_release(*entry);
    return 0;
}

int arp_entry_delete(const arp_request_record& record, netdevice* device)
{
    be32 address = record.protocol_address.address;
    if (record.flags & ATF_PUBL) {
        be32 mask = record.netmask.address;
        if (mask == HOST_MASK)
            return pneigh_remove(arp_tbl, &address, device);
        if (mask != be32{})
            return -EINVAL;
        return set_proxy_switch(device, 0);
    }
    if (int error = device_by_route(address, device))
        return error;
    neighbour* entry = neigh_find(arp_tbl, &address, *device);
    if (!entry)
        return -ENXIO;
    int error = -ENXIO;
    if (entry->state & ~neighbour_state::noarp)
        error = neigh_update(*entry, nullptr, neighbour_state::failed, true, false);
    neigh_release(*entry);
    return error;
}

int arp_entry_set(arp_request_record& record, netdevice* device)
{
    be32 address = record.protocol_address.address;
    if (record.flags & ATF_PUBL) {
        be32 mask = record.netmask.address;
        if (mask != be32{} && mask != HOST_MASK)
            return -EINVAL;
        if (!device && (record.flags & ATF_COM)) {
            device = dev_get_by_hwaddr(record.hardware_address.family,
                                       reinterpret_cast<const u8*>(record.hardware_address.data));
            if (!device)
                return -ENODEV;
        }
        if (mask == HOST_MASK)
            return pneigh_lookup(arp_tbl, &address, device, true) ? 0 : -ENOBUFS;
        return set_proxy_switch(device, 1);
    }

    if (record.flags & ATF_PERM)
        record.flags |= ATF_COM;
    if (int error = device_by_route(address, device))
        return error;
    if (record.hardware_address.family != device->type)
        return -EINVAL;
    neighbour* entry = neigh_find_or_create(arp_tbl, &address, *device);
    if (!entry)
        return -ENOBUFS;
    u8 state = (record.flags & ATF_PERM) ? neighbour_state::permanent : neighbour_state::stale;
    const u8* link = (record.flags & ATF_COM)
                         ? reinterpret_cast<const u8*>(record.hardware_address.data)
                         : nullptr;
    int error = neigh_update(*entry, link, state, true, false);
    neigh_release(*entry);
    return error;
}

int handle_request(unsigned command, arp_request_record& record)
{
    netdevice* device = nullptr;
    if (record.device[0]) {
        record.device[IFNAMSIZ - 1] = 0;
        device = dev_get(record.device);
        if (!device)
            return -ENODEV;
        if (!record.hardware_address.family)
            record.hardware_address.family = device->type;
        else if ((record.flags & ATF_COM) && record.hardware_address.family != device->type)
            return -EINVAL;
    } else if (command == request::get_entry) {
        return -ENODEV;
    }

    switch (command) {
    case request::get_entry:
        return arp_entry_get(record, *device);
    case request::delete_entry:
        return arp_entry_delete(record, device);
    default:
        return arp_entry_set(record, device);
    }
}

void put_link_address(bounded_writer& page, const u8* address, unsigned length)
{
    char text[LINK_TEXT] = {};
    bounded_writer line{text};
    for (unsigned i = 0; i < length && i < LINK_ADDRESS_SHOWN; ++i)
        line.print(i ? ":%02X" : "%02X", address[i]);
    page.print("%s", text);
}

void report_entry(bounded_writer& page, be32 address, u16 type, u32 flags, const u8* link,
                  unsigned link_length, const char* device)
{
    char dotted[IP_ADDRESS_TEXT];
    ip_address_text(address, dotted);
    page.print("%-17s0x%-10x0x%-10x", dotted, type, flags);
    put_link_address(page, link, link_length);
    page.print("     %-17s %s\n", "*", device);
}

} // namespace

int arp_table_ioctl(unsigned command, user_ptr<void> argument)
{
    if (command != request::delete_entry && command != request::get_entry &&
        command != request::set_entry)
        return -EINVAL;
    if (command != request::get_entry && !capable(capability::net_admin))
        return -EPERM;

    arp_request_record record;
    if (user_copy_in(&record, argument, sizeof record))
        return -EFAULT;
    if (record.protocol_address.family != AF_INET)
        return -EPFNOSUPPORT;
    if ((record.flags & (ATF_NETMASK | ATF_DONTPUB)) && !(record.flags & ATF_PUBL))
        return -EINVAL;
    if (!(record.flags & ATF_NETMASK))
        record.netmask.address = HOST_MASK;

    int error;
    {
        rtnl_lock();
        error = handle_request(command, record);
        rtnl_unlock();
    }
    if (!error && command == request::get_entry && user_copy_out(argument, &record, sizeof record))
        return -EFAULT;
    return error;
}

int arp_proc_format(proc_read& read)
{
    bounded_writer& page = read.page;
    page.print("IP address       HW type     Flags       HW address            Mask     Device\n");
    bottom_half_guard held;
    for (auto& bucket : arp_tbl.hash_buckets)
        for (neighbour& entry : bucket) {
            if (entry.state == neighbour_state::noarp)
                continue;
            report_entry(page, load_unaligned<be32>(entry.key), entry.dev->type,
                         flags_of_state(entry.state), entry.link_addr, entry.dev->addr_len,
                         entry.dev->name);
            if (read.satisfied())
                return read.window();
        }
    static constexpr u8 no_link[6] = {};
    for (auto& bucket : arp_tbl.proxy_buckets)
        for (proxy_neigh_entry& entry : bucket) {
            report_entry(page, load_unaligned<be32>(entry.key), entry.dev ? entry.dev->type : 0,
                         PROXY_FLAGS, no_link, sizeof no_link, entry.dev ? entry.dev->name : "*");
            if (read.satisfied())
                return read.window();
        }
    return read.window();
}
