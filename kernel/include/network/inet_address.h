// The IPv4 addresses of the devices: adding and removing them, announcing each change, and the
// choices that routing makes among them.
#pragma once

#include "core/notifier.h"
#include "lib/user_ptr.h"
#include "network/inet_device.h"

struct open_file;
struct sysctl_entry;
struct sysctl_request;

// Events on the interface-address chain; the data is the address record.
namespace inet_address_event {
constexpr int up = 1;
constexpr int down = 2;
} // namespace inet_address_event

extern ipv4_device_conf ipv4_devconf;         // "all": applies to every device besides its own
extern ipv4_device_conf ipv4_devconf_default; // copied into each new device's

void inet_address_notifier_register(notifier_entry& entry);
int inet_address_notifier_unregister(notifier_entry& entry);

ipv4_interface_address* inet_address_alloc();
void inet_address_free(ipv4_interface_address* address);

ipv4_device_info* ipv4_device_create(netdevice& device);
void ipv4_device_destroy(ipv4_device_info& info);

// 0 or -EEXIST, -EINVAL; the record is the list's or freed. A record of address 0 is just freed.
int inet_insert_address(ipv4_device_info& info, ipv4_interface_address* address);
// Takes a record off its device's list, a primary with its secondaries; frees it with `destroy`,
// and the device's IPv4 state with its last address.
void inet_delete_address(ipv4_device_info& info, ipv4_interface_address& address, bool destroy);
int inet_set_address(netdevice& device, ipv4_interface_address* address);

// The natural prefix length of an address's class, or -1 for multicast and above.
int inet_class_length(be32 address);

be32 inet_choose_source_address(netdevice* device, be32 destination, route_scope scope);
ipv4_device_info* ipv4_device_by_index(int index);
bool inet_address_onlink(const ipv4_device_info& info, be32 address, be32 other);
ipv4_interface_address* inet_address_by_prefix(const ipv4_device_info& info, be32 prefix,
                                               be32 mask);

// Room used, 32 bytes for each address; with a buffer, as many records as fit in `space`.
int inet_interface_list(netdevice& device, char* buffer, int space);

// After the all-devices forwarding switch changed.
void ipv4_forwarding_change();

int inetdev_event(notifier_entry& entry, int event, void* data);
void ipv4_address_setup();

inline bool is_secondary(const ipv4_interface_address& address)
{
    return address.flags & ifa_flag::secondary;
}

// The net/ipv4/conf directory of a device, or "default" or "all" without one.
void ipv4_conf_sysctl_register(netdevice* device, ipv4_device_conf& conf);
void ipv4_conf_sysctl_unregister(ipv4_device_conf& conf);
// The handlers of a forwarding switch, "ip_forward" among them, through its file and the system
// call: a change is applied as the switch's own rules say.
int ipv4_conf_forwarding_text(sysctl_entry& row, bool write, open_file& file, user_ptr<char> buffer,
                              size_t& length);
int ipv4_conf_forwarding_binary(sysctl_entry& row, sysctl_request& request);

// The interface-address requests of IPv4 sockets. 0 or an error.
int devinet_ioctl(unsigned command, user_ptr<void> argument);
