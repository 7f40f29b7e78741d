// The interface-address requests of IPv4 sockets: reading and setting an interface's address,
// peer, broadcast address and netmask, and its flags. An alias ("lo:1") names its own address on
// the device before the colon. The requests that change anything hold `rtnl_sem` throughout.

#include "abi/capability.h"
#include "abi/errno.h"
#include "abi/inet.h"
#include "core/task.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "network/inet_address.h"
#include "network/netdevice.h"
#include "network/utilities.h"

#include <bit>

namespace {

namespace request {
// The numbers are part of the user interface and must not change.
constexpr unsigned set_flags = 0x8914;
constexpr unsigned get_address = 0x8915;
constexpr unsigned set_address = 0x8916;
constexpr unsigned get_peer = 0x8917;
constexpr unsigned set_peer = 0x8918;
constexpr unsigned get_broadcast = 0x8919;
constexpr unsigned set_broadcast = 0x891a;
constexpr unsigned get_netmask = 0x891b;
constexpr unsigned set_netmask = 0x891c;
} // namespace request

constexpr be32 ALL_ONES = be32::from_raw(0xffffffff);
// A prefix of 31 or 32 bits leaves no room for a separate broadcast address, so none is derived
// from there on.
constexpr int BROADCAST_PREFIX_LIMIT = 31;

// Views the request's generic address field as an IPv4 one. It returns a reference, so writes go
// into the request itself.
inet_socket_address& inet_address_of(ifreq& argument)
{
    return *reinterpret_cast<inet_socket_address*>(&argument.address);
}

bool is_get(unsigned command)
{
    return command == request::get_address || command == request::get_peer ||
           command == request::get_broadcast || command == request::get_netmask;
}

bool is_set(unsigned command)
{
    return command == request::set_address || command == request::set_peer ||
           command == request::set_broadcast || command == request::set_netmask;
}

// Accepts masks whose ones all come first. For 0xffffff00 the inverse is 0xff, and 0xff & 0x100 is
// 0. For 0xff00ff00 it is 0x00ff00ff, and with 0x00ff0100 that leaves 0x00ff0000, so it is
// refused. An empty mask passes, as the sum wraps to 0.
bool contiguous(be32 mask)
{
    u32 bits = mask.host();
    return (~bits & (~bits + 1)) == 0;
}

// Takes a record off its device's list to change it, then puts it back.
int reinsert(netdevice& device, ipv4_interface_address& address, auto change)
{
    // The record comes off while it still has its old values, so whatever was set up for them is
    // removed with them. The false keeps the record alive for putting back.
    inet_delete_address(*address.device_info, address, false);
    change();
    return inet_set_address(device, &address);
}

// Gives the interface or alias a new address and derives mask and broadcast from its class, so a
// netmask set earlier is lost. A null record means the label has no address yet and one is made.
int set_address(netdevice& device, ipv4_interface_address* address, const char* label, be32 value)
{
    int class_length = inet_class_length(value);
    if (class_length < 0)
        return -EINVAL;
    if (!address) {
        address = inet_address_alloc();
        if (!address)
            return -ENOBUFS;
        strncpy(address->label, label, IFNAMSIZ - 1);
    } else {
        // Setting the same address again returns early and so keeps its current mask and
        // broadcast.
        if (address->local == value)
            return 0;
        inet_delete_address(*address->device_info, *address, false);
        // These belonged to the old address; broadcast is worked out again below where the device
        // has one.
        address->broadcast = {};
        address->anycast = {};
    }
    address->local = address->address = value;
    if (!(device.flags & IFF_POINTOPOINT)) {
        address->prefix_length = static_cast<u8>(class_length);
        // Length 0 is handled apart, since shifting a 32-bit value by 32 is undefined. Length 8
        // gives ~0U << 24, which is 0xff000000.
        address->mask = class_length ? to_be32(~0U << (32 - class_length)) : be32{};
        if ((device.flags & IFF_BROADCAST) && class_length < BROADCAST_PREFIX_LIMIT)
            address->broadcast = value | ~address->mask;
    } else {
        // On a point-to-point link the address stands for a single host, so no bit is left for a
        // network.
        address->prefix_length = 32;
        address->mask = ALL_ONES;
    }
    return inet_set_address(device, address);
}

// Copies the whole request back, so the caller finds the name it passed in next to the answer.
int answer(ifreq& argument, user_ptr<void> where, be32 value)
{
    inet_address_of(argument).address = value;
    return user_copy_out(where, &argument, sizeof argument) ? -EFAULT : 0;
}

// The record may be null only for set_flags and set_address; the other cases use it unchecked and
// rely on the caller to have refused them.
int carry_out(unsigned command, ifreq& argument, user_ptr<void> where, netdevice& device,
              ipv4_interface_address* address)
{
    // Means something only for the set requests; the get requests arrive with the address cleared.
    be32 value = inet_address_of(argument).address;
    switch (command) {
    case request::set_flags:
        return dev_change_flags(device, argument.flags);
    case request::get_address:
        return answer(argument, where, address->local);
    case request::get_peer:
        return answer(argument, where, address->address);
    case request::get_broadcast:
        return answer(argument, where, address->broadcast);
    case request::get_netmask:
        return answer(argument, where, address->mask);
    case request::set_address:
        return set_address(device, address, argument.name, value);
    case request::set_peer:
        if (address->address == value)
            return 0;
        if (inet_class_length(value) < 0)
            return -EINVAL;
        return reinsert(device, *address, [&] { address->address = value; });
    case request::set_broadcast:
        if (address->broadcast == value)
            return 0;
        return reinsert(device, *address, [&] { address->broadcast = value; });
    case request::set_netmask:
        // Needed before the prefix length is counted: the number of ones is the length only if
        // they are all in front.
        if (!contiguous(value))
            return -EINVAL;
        if (address->mask == value)
            return 0;
        return reinsert(device, *address, [&] {
            address->mask = value;
            address->prefix_length = static_cast<u8>(std::popcount(value.host()));
        });
    default:
        return -EINVAL;
    }
}

} // namespace

int devinet_ioctl(unsigned command, user_ptr<void> where)
{
    ifreq argument;
    if (user_copy_in(&argument, where, sizeof argument))
        return -EFAULT;
    // The name comes from user space and may lack its end, which the string calls below depend on.
    argument.name[IFNAMSIZ - 1] = '\0';
    char device_name[IFNAMSIZ];
    // The alias is cut off in a copy: "lo:1" looks up the device "lo", while argument.name keeps
    // the full label for the comparison below.
    memcpy(device_name, argument.name, IFNAMSIZ);
    if (char* colon = strchr(device_name, ':'))
        *colon = '\0';
    // Done before the lock is taken and before the device is looked up, so a driver loaded here
    // can still be found.
    dev_load_module(device_name);

    bool changes = command == request::set_flags || is_set(command);
    if (is_get(command)) {
        // A get request needs only the name; the rest of the address is cleared so that the reply
        // holds nothing the caller left there.
        memset(&argument.address, 0, sizeof argument.address);
        inet_address_of(argument).family = AF_INET;
    } else if (changes) {
        if (!capable(capability::net_admin))
            return -EACCES;
        // set_flags is exempt, as its request carries flags and not an address.
        if (is_set(command) && inet_address_of(argument).family != AF_INET)
            return -EINVAL;
    } else {
        return -EINVAL;
    }

    // Taken before the lookup, so device and record cannot change between being found and being
    // altered.
    if (changes)
        rtnl_lock();
    int result = -ENODEV;
    if (netdevice* device = dev_get(device_name)) {
        ipv4_interface_address* address = nullptr;
        if (device->ipv4_data) {
            for (ipv4_interface_address& own : device->ipv4_data->addresses) {
                // The full label must match, so "lo" and "lo:1" find different records on the same
                // device.
                if (strcmp(own.label, argument.name) == 0) {
                    address = &own;
                    break;
                }
            }
        }
        // Flags belong to the device, and set_address can make a new record, so these two go on
        // without an address.
        if (!address && command != request::set_flags && command != request::set_address)
            result = -EADDRNOTAVAIL;
        else
            result = carry_out(command, argument, where, *device, address);
    }
    // All paths after the lock come through here; a return added in between would leave it held.
    if (changes)
        rtnl_unlock();
    return result;
}
