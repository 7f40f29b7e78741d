// Interface requests: the socket ioctls that name a device and read or change its flags, MTU,
// addresses, multicast list, queue length, hardware map or name; the interface list, which every
// registered family fills in; and the flag changes with their promiscuous and all-multicast counts.
//
// In tasks. Reads run without the configuration lock, changes under `rtnl_sem`.

#include "abi/capability.h"
#include "abi/errno.h"
#include "abi/socket.h"
#include "core/printk.h"
#include "core/task.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "memory/page_alloc.h"
#include "memory/slab.h"
#include "network/netdevice.h"
#include "network/utilities.h"

namespace {

// The requests, by their numbers in the system-call interface.
namespace request {
// Serves requests that dev_ioctl copies in from the user. Most name a device: the name is cut at a
// colon, the number is sorted as a read, a change or a private request, and named_request finds
// the device and hands it to a switch. Changes such as a new MTU or name are announced through
// netdev_event_send. The interface list goes its own way, through the routines that
// register_gifconf puts in gifconf_table. Promiscuous and all-multicast modes are counted, so that
// several askers can hold them at once.
constexpr unsigned get_name = 0x8910;
constexpr unsigned get_list = 0x8912;
constexpr unsigned get_flags = 0x8913;
constexpr unsigned set_flags = 0x8914;
constexpr unsigned get_metric = 0x891d;
constexpr unsigned set_metric = 0x891e;
constexpr unsigned get_mtu = 0x8921;
constexpr unsigned set_mtu = 0x8922;
constexpr unsigned set_name = 0x8923;
constexpr unsigned set_link_address = 0x8924;
constexpr unsigned get_link_address = 0x8927;
constexpr unsigned get_slave = 0x8929;
constexpr unsigned set_slave = 0x8930;
constexpr unsigned add_multicast = 0x8931;
constexpr unsigned delete_multicast = 0x8932;
constexpr unsigned get_index = 0x8933;
constexpr unsigned set_broadcast = 0x8937;
constexpr unsigned get_queue_length = 0x8942;
constexpr unsigned set_queue_length = 0x8943;
constexpr unsigned get_map = 0x8970;
constexpr unsigned set_map = 0x8971;
constexpr unsigned first_private = 0x89f0;
constexpr unsigned last_private = 0x89ff;
} // namespace request

constexpr unsigned FAMILY_SLOTS = 32;
constexpr unsigned MIN_STORED_MTU = 68;
constexpr unsigned NAME_END = IFNAMSIZ - 1;
// What the user asked for in these two modes is kept in `user_flags`, apart from the device's own
// flags, which follow the counts of all askers.
constexpr u16 USER_FLAG_BITS = IFF_PROMISC | IFF_ALLMULTI;
// Shares no bit with KEPT_FLAGS, and together they cover all 16 bits, so each flag comes from
// exactly one side: the request or the old value.
constexpr u16 CHANGEABLE_FLAGS = 0xfce4; // the requested flags that are taken as they are
constexpr u16 KEPT_FLAGS = 0x031b;       // the old flags that the request cannot change
// These are the bits of KEPT_FLAGS and 0x0040, which a request can change without an event.
constexpr u16 SILENT_FLAGS = 0x035b;     // changes of these send no event

constinit gifconf_routine* gifconf_table[FAMILY_SLOTS];

bool is_read(unsigned number)
{
    switch (number) {
    case request::get_flags:
    case request::get_metric:
    case request::get_mtu:
    case request::get_link_address:
    case request::get_slave:
    case request::get_index:
    case request::get_queue_length:
    case request::get_map:
        return true;
    default:
        return false;
    }
}

bool is_change(unsigned number)
{
    switch (number) {
    case request::set_flags:
    case request::set_metric:
    case request::set_mtu:
    case request::set_name:
    case request::set_link_address:
    case request::set_slave:
    case request::add_multicast:
    case request::delete_multicast:
    case request::set_broadcast:
    case request::set_queue_length:
    case request::set_map:
        return true;
    default:
        return false;
    }
}

bool is_private(unsigned number)
{
    return number >= request::first_private && number <= request::last_private;
}

// A driver with its own `change_mtu` must check the lower bound and store the value itself;
// otherwise both are done here, and 67 is refused where 68 is taken. An MTU equal to the present
// one returns early and sends no event.
int set_mtu(netdevice& device, int mtu)
{
    if (mtu == static_cast<int>(device.mtu))
        return 0;
    if (mtu < 0)
        return -EINVAL;
    int error = 0;
    if (device.change_mtu)
        error = device.change_mtu(device, mtu);
    else if (mtu < static_cast<int>(MIN_STORED_MTU))
        error = -EINVAL; // IPv4 cannot fragment below it
    else
        device.mtu = mtu;
    if (!error && device.is_up())
        netdev_event_send(netdev_event::change_mtu, device);
    return error;
}

// The device must be down. The search for the new name also finds this device, so its present name
// gives -EEXIST.
int set_name(netdevice& device, ifreq& request)
{
    if (device.is_up())
        return -EBUSY;
    // The user's bytes may hold no terminator, and the lookup needs one.
    request.new_name[NAME_END] = '\0';
    if (dev_get(request.new_name))
        return -EEXIST;
    memcpy(device.name, request.new_name, IFNAMSIZ);
    netdev_event_send(netdev_event::change_name, device);
    return 0;
}

// The address must be marked AF_UNSPEC; its length is taken from the device, not from the request.
int change_multicast(netdevice& device, const ifreq& request, bool add)
{
    if (!device.set_mcast_list || request.address.family != AF_UNSPEC)
        return -EINVAL;
    if (add)
        return dev_mc_add(device, request.address.data, device.addr_len, true);
    return dev_mc_delete(device, request.address.data, device.addr_len, true);
}

// The family field carries the device's link type here and must match it. The event goes out only
// once the driver has taken the address.
int set_link_address(netdevice& device, const ifreq& request)
{
    if (!device.set_hw_addr)
        return -EOPNOTSUPP;
    if (request.address.family != device.type)
        return -EINVAL;
    int error = device.set_hw_addr(device, request.address);
    if (!error)
        netdev_event_send(netdev_event::change_address, device);
    return error;
}

int set_broadcast(netdevice& device, const ifreq& request)
{
    if (request.address.family != device.type)
        return -EINVAL;
    memcpy(device.broadcast_addr, request.address.data, MAX_LINK_ADDRESS);
    netdev_event_send(netdev_event::change_address, device);
    return 0;
}

// Fills the answer of a reading request.
int read_request(const netdevice& device, unsigned number, ifreq& request)
{
    switch (number) {
    case request::get_flags:
        // These two bits show the user's own setting: if only another caller of
        // dev_set_promiscuity has turned the mode on, the answer still shows it as off.
        request.flags = (device.flags & ~USER_FLAG_BITS) | (device.user_flags & USER_FLAG_BITS);
        return 0;
    case request::get_metric:
        // No metric is kept, so reading gives 0 and setting one is refused with -EOPNOTSUPP.
        request.value = 0;
        return 0;
    case request::get_mtu:
        request.value = static_cast<s32>(device.mtu);
        return 0;
    case request::get_link_address:
        request.address.family = device.type;
        memcpy(request.address.data, device.hw_addr, MAX_LINK_ADDRESS);
        return 0;
    case request::get_index:
        request.value = device.ifindex;
        return 0;
    case request::get_queue_length:
        request.value = static_cast<s32>(device.tx_queue_len);
        return 0;
    case request::get_map:
        request.map = {.mem_start = device.mem_start,
                       .mem_end = device.mem_end,
                       .base_addr = static_cast<u16>(device.base_addr),
                       .irq = static_cast<u8>(device.irq),
                       .dma = device.dma,
                       .port = device.if_port};
        return 0;
    default:
        return -EINVAL;
    }
}

// Carries out a changing or private request.
int change_request(netdevice& device, unsigned number, ifreq& request)
{
    switch (number) {
    case request::set_flags:
        return dev_change_flags(device, request.flags);
    case request::set_metric:
        return -EOPNOTSUPP;
    case request::set_mtu:
        return set_mtu(device, request.value);
    case request::set_name:
        return set_name(device, request);
    case request::set_link_address:
        return set_link_address(device, request);
    case request::add_multicast:
        return change_multicast(device, request, true);
    case request::delete_multicast:
        return change_multicast(device, request, false);
    case request::set_broadcast:
        return set_broadcast(device, request);
    case request::set_queue_length:
        if (request.value < 0)
            return -EINVAL;
        device.tx_queue_len = request.value;
        return 0;
    case request::set_map:
        return device.set_config ? device.set_config(device, request.map) : -EOPNOTSUPP;
    default:
        if (is_private(number))
            return device.private_ioctl ? device.private_ioctl(device, request, number)
                                        : -EOPNOTSUPP;
        return -EINVAL;
    }
}

// The name must already be cut at its colon. For changes and private requests the caller holds
// `rtnl_sem`.
int named_request(unsigned number, ifreq& request)
{
    netdevice* device = dev_get(request.name);
    if (!device)
        return -ENODEV;
    if (is_read(number))
        return read_request(*device, number, request);
    return change_request(*device, number, request);
}

// The index comes in `value` and the name goes back in the same structure.
int get_name_by_index(user_ptr<ifreq> argument)
{
    ifreq request;
    if (user_copy_in(&request, argument, sizeof request))
        return -EFAULT;
    netdevice* device = dev_get_by_index(request.value);
    if (!device)
        return -ENODEV;
    strncpy(request.name, device->name, IFNAMSIZ);
    return user_copy_out(argument, &request, sizeof request) ? -EFAULT : 0;
}

// With a null user buffer nothing but the length is returned, as the sum of what the routines
// report, so a caller can ask for the size first. Otherwise the entries are gathered in a kernel
// buffer and go out in one copy.
int dev_ifconf(user_ptr<ifconf> argument)
{
    ifconf list;
    if (user_copy_in(&list, argument, sizeof list))
        return -EFAULT;

    char* buffer = nullptr;
    int room = 0;
    if (list.buffer) {
        if (list.length < 0)
            return -ENOBUFS; // no allocation is that large
        room = list.length;
        // A length of 0 still gets a real buffer, because a null `buffer` would turn the call into
        // a size query below.
        buffer = static_cast<char*>(kmalloc(room ? room : 1, ALLOC_KERNEL));
        if (!buffer)
            return -ENOBUFS;
    }

    int total = 0;
    for (netdevice* device = dev_base; device; device = device->next) {
        for (gifconf_routine* routine : gifconf_table) {
            if (!routine)
                continue;
            // Each routine writes after the earlier ones and is told only the room left: with 100
            // bytes of room and 32 written, the next starts at offset 32 with 68. It must not
            // return more than it was given, since the total places the next write and sets the
            // size of the copy to the user.
            if (buffer)
                total += routine(*device, buffer + total, room - total);
            else
                total += routine(*device, nullptr, 0);
        }
    }

    if (buffer) {
        bool fault = user_copy_out(user_ptr<void>{list.buffer}, buffer, total) != 0;
        kfree(buffer);
        if (fault)
            return -EFAULT;
    }
    list.length = total;
    return user_copy_out(argument, &list, sizeof list) ? -EFAULT : 0;
}

int read_named(unsigned number, ifreq& request, char* colon, user_ptr<void> argument)
{
    dev_load_module(request.name);
    if (int error = named_request(number, request))
        return error;
    // The colon goes back only after the lookup: "eth0:1" is searched as "eth0" and answered as
    // "eth0:1".
    if (colon)
        *colon = ':';
    return user_copy_out(argument, &request, sizeof request) ? -EFAULT : 0;
}

// The privilege is checked before a module is loaded or the semaphore taken. Nothing is copied
// back to the user, so the cut name need not be mended.
int change_named(unsigned number, ifreq& request)
{
    if (!capable(capability::net_admin))
        return -EPERM;
    dev_load_module(request.name);
    semaphore_guard configuring{rtnl_sem};
    return named_request(number, request);
}

// A driver's own request, which may answer.
int private_named(unsigned number, ifreq& request, user_ptr<void> argument)
{
    dev_load_module(request.name);
    {
        // The semaphore is given up before the copy to the user, so a page fault there does not
        // hold up other configuration.
        semaphore_guard configuring{rtnl_sem};
        if (int error = named_request(number, request))
            return error;
    }
    return user_copy_out(argument, &request, sizeof request) ? -EFAULT : 0;
}

} // namespace

// A null routine empties the entry, as dev_ifconf skips those; a second routine for a family
// replaces the first.
int register_gifconf(unsigned family, gifconf_routine* routine)
{
    if (family >= FAMILY_SLOTS)
        return -EINVAL;
    gifconf_table[family] = routine;
    return 0;
}

// The name may carry an alias after a colon, which the lookup ignores and the answer keeps.
int dev_ioctl(unsigned number, user_ptr<void> argument)
{
    // The list and the name query come first, because one has another argument type and the other
    // brings an index, so neither has a name to cut.
    if (number == request::get_list) {
        semaphore_guard configuring{rtnl_sem};
        return dev_ifconf(argument.as<ifconf>());
    }
    if (number == request::get_name)
        return get_name_by_index(argument.as<ifreq>());

    ifreq request;
    if (user_copy_in(&request, argument, sizeof request))
        return -EFAULT;
    // Must come before strchr, which would run past the array if the user sent no terminator.
    request.name[NAME_END] = '\0';
    char* colon = strchr(request.name, ':');
    if (colon)
        *colon = '\0';

    if (is_read(number))
        return read_named(number, request, colon, argument);
    if (is_change(number))
        return change_named(number, request);
    if (is_private(number))
        return private_named(number, request, argument);
    return -EINVAL;
}

// IFF_UP is not copied from the request; dev_open and dev_close carry it out. If one of them
// fails, its error is returned, but the plain flags have been set and the two counted modes are
// still brought into line with the request.
int dev_change_flags(netdevice& device, unsigned flags)
{
    u16 old = device.flags;
    device.flags = (flags & CHANGEABLE_FLAGS) | (old & KEPT_FLAGS);
    dev_mc_upload(device);

    int result = 0;
    if ((old ^ flags) & IFF_UP) {
        result = (old & IFF_UP) ? dev_close(device) : dev_open(device);
        // The first upload ran before the device was opened or closed, so the multicast list is
        // loaded again for the new state.
        if (result == 0)
            dev_mc_upload(device);
    }

    // IFF_UP is among the silent bits, so opening a device sends no event from here by itself.
    if (device.is_up() && ((old ^ device.flags) & ~SILENT_FLAGS))
        netdev_event_send(netdev_event::change, device);

    // `user_flags` remembers whether the user's share is already in the count, so asking twice
    // adds only 1. With another asker's 1 in the count, setting the flag gives 2 and clearing it
    // gives 1, and the device stays promiscuous.
    if ((flags ^ device.user_flags) & IFF_PROMISC) {
        device.user_flags ^= IFF_PROMISC;
        dev_set_promiscuity(device, (device.user_flags & IFF_PROMISC) ? 1 : -1);
    }
    if ((flags ^ device.user_flags) & IFF_ALLMULTI) {
        device.user_flags ^= IFF_ALLMULTI;
        dev_set_allmulti(device, (device.user_flags & IFF_ALLMULTI) ? 1 : -1);
    }
    return result;
}

// Every rise needs a matching fall from the same asker. Only a step between 0 and another count
// reaches the hardware and the log: 0 to 1 turns the mode on, 1 to 2 changes nothing but the
// count.
void dev_set_promiscuity(netdevice& device, int change)
{
    u16 old = device.flags;
    device.promisc_count += change;
    if (device.promisc_count)
        device.flags |= IFF_PROMISC;
    else
        device.flags &= ~IFF_PROMISC;
    if (device.flags == old)
        return;
    dev_mc_upload(device);
    printk("<6>device %s %s promiscuous mode\n", device.name,
           (device.flags & IFF_PROMISC) ? "entered" : "left");
}

// Counted like promiscuity, with its own count and no log line.
void dev_set_allmulti(netdevice& device, int change)
{
    u16 old = device.flags;
    device.allmulti_count += change;
    if (device.allmulti_count)
        device.flags |= IFF_ALLMULTI;
    else
        device.flags &= ~IFF_ALLMULTI;
    if (device.flags != old)
        dev_mc_upload(device);
}
