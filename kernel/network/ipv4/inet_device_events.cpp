// A device's IPv4 state from its first address to its unregistering: making and dropping it, the
// loopback device's own address each time it comes up, and the listing of addresses for the
// interface-list request.

#include "abi/inet.h"
#include "abi/socket.h"
#include "core/printk.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "network/arp.h"
#include "network/inet_address.h"
#include "network/multicast.h"
#include "network/neighbour.h"
#include "network/netdevice.h"

namespace {

constexpr u8 LOOPBACK_PREFIX = 8;
// Network mask of the 8-bit prefix above; the two must change together.
constexpr be32 LOOPBACK_MASK = be32::from_host(0xff000000);

} // namespace

// Returns null with nothing attached if either allocation fails. The state is linked to the device
// only once its ARP parameters exist.
ipv4_device_info* ipv4_device_create(netdevice& device)
{
    auto* info = kmalloc_new<ipv4_device_info>(ALLOC_KERNEL);
    if (!info)
        return nullptr;
    info->conf = ipv4_devconf_default;
    // The copied defaults bring along the pointer to the table of "default". Were it kept and the
    // registration below failed, dropping this device would unregister and free that table.
    info->conf.sysctl = nullptr;
    info->device = &device;
    info->arp_parms = arp_device_parms(device);
    if (!info->arp_parms) {
        kmalloc_delete(info);
        return nullptr;
    }
    device.ipv4_data = info;
    // Needs conf at its final address, as the rows will point into it.
    ipv4_conf_sysctl_register(&device, info->conf);
    // A device that is up already joins its groups now, as it would have on coming up.
    if (device.flags & IFF_UP)
        ipv4_mc_device_up(*info);
    return info;
}

// Undoes the creation. Groups and addresses go while the state is still linked to the device, and
// the memory goes last.
void ipv4_device_destroy(ipv4_device_info& info)
{
    ipv4_mc_device_remove(info);
    // Takes the first address until none is left, which relies on inet_delete_address unlinking
    // it. The false leaves the record to be freed here.
    while (ipv4_interface_address* address = info.addresses.front()) {
        inet_delete_address(info, *address, false);
        inet_address_free(address);
    }
    ipv4_conf_sysctl_unregister(info.conf);
    if (info.device)
        info.device->ipv4_data = nullptr;
    if (info.arp_parms)
        neigh_parms_release(arp_tbl, *info.arp_parms);
    kmalloc_delete(&info);
}

int inetdev_event(notifier_entry&, int event, void* data)
{
    auto& device = *static_cast<netdevice*>(data);
    ipv4_device_info* info = device.ipv4_data;
    // Devices without IPv4 state ignore all events, so a loopback device gets its address here
    // only if it already has that state.
    if (!info)
        return 0;
    if (event == netdev_event::up && (device.flags & IFF_LOOPBACK)) {
        if (ipv4_interface_address* address = inet_address_alloc()) {
            address->local = address->address = INADDR_LOOPBACK;
            address->prefix_length = LOOPBACK_PREFIX;
            address->mask = LOOPBACK_MASK;
            address->scope = route_scope::host;
            strncpy(address->label, device.name, IFNAMSIZ - 1);
            // Hands the record over; it is not freed here whatever the result.
            inet_set_address(device, address);
        }
    }
    switch (event) {
    case netdev_event::up:
        // Comes after the loopback address was added above, so the groups are joined with the
        // address in place.
        ipv4_mc_device_up(*info);
        break;
    case netdev_event::down:
        ipv4_mc_device_down(*info);
        break;
    case netdev_event::registered:
        printk("<7>inetdev_event: bug\n");
        device.ipv4_data = nullptr;
        break;
    case netdev_event::unregistered:
        // Frees the state, so info must not be used after this.
        ipv4_device_destroy(*info);
        break;
    case netdev_event::change_name:
        // Labels follow the new name, because the address requests find a record by comparing its
        // label.
        for (ipv4_interface_address& address : info->addresses) {
            strncpy(address.label, device.name, IFNAMSIZ - 1);
            address.label[IFNAMSIZ - 1] = '\0';
        }
        break;
    default:
        break;
    }
    return 0;
}

// Returns the bytes used, one ifreq for each address. With a null buffer it only adds up the size
// needed and ignores space.
int inet_interface_list(netdevice& device, char* buffer, int space)
{
    ipv4_device_info* info = device.ipv4_data;
    if (!info)
        return 0;
    int used = 0;
    for (const ipv4_interface_address& address : info->addresses) {
        if (!buffer) {
            used += sizeof(ifreq);
            continue;
        }
        // Only whole records are written: with room for two and a half, two are stored and the
        // listing ends there without an error.
        if (space - used < static_cast<int>(sizeof(ifreq)))
            break;
        // Cleared first, so the bytes that the name and address do not fill reach the caller as
        // zeros.
        ifreq record = {};
        memcpy(record.name, address.label, IFNAMSIZ);
        inet_socket_address where = {.family = AF_INET, .address = address.local};
        memcpy(&record.address, &where, sizeof where);
        memcpy(buffer + used, &record, sizeof record);
        used += sizeof(ifreq);
    }
    return used;
}

namespace {

constinit notifier_entry inetdev_notifier = {.call = inetdev_event};

} // namespace

void ipv4_address_setup()
{
    // Registers the listing for interface-list requests on AF_INET.
    register_gifconf(AF_INET, inet_interface_list);
    register_netdevice_notifier(inetdev_notifier);
    // A null device marks the two shared sets; the address of the set then picks the name "all" or
    // "default".
    ipv4_conf_sysctl_register(nullptr, ipv4_devconf);
    ipv4_conf_sysctl_register(nullptr, ipv4_devconf_default);
}
