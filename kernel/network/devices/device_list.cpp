// The list of network devices: lookups, names, interface indexes, the event chain, registration,
// and the start-up of the device layer.
//
// `dev_base` changes with bottom halves held off; registration runs in tasks, under `rtnl_sem`
// when it comes from a driver. While the boot phase lasts, registration only links a device: the
// start-up probes them all at once.

#include "abi/errno.h"
#include "core/bottom_half.h"
#include "core/module.h"
#include "core/notifier.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "core/task.h"
#include "devices.h"
#include "lib/format.h"
#include "lib/string.h"
#include "memory/page_alloc.h"
#include "memory/slab.h"
#include "network/dst.h"
#include "network/netdevice.h"
#include "network/qdisc.h"

namespace {

// Devices live on one singly linked list from `dev_base`, and names and indexes are chosen by
// trying candidates against it. During the boot phase registration only appends the device;
// `net_device_layer_setup` then runs each init, assigns index and queueing discipline, and drops
// the devices whose init fails. After that, registration performs those steps itself and announces
// the device on the event chain. Removal closes the device, unlinks it and waits for lockless
// readers before anything is torn down.
constexpr int LAST_NAME_NUMBER = 99;
constexpr int LAST_INDEX = 0x7fffffff;

constinit notifier_chain netdev_chain;
constinit int ifindex_counter;

// Matches the record itself as well as another device of the same name. Appending a record twice
// would cut the list behind it and leave it pointing at itself.
bool listed(const netdevice& device)
{
    for (netdevice* each = dev_base; each; each = each->next)
        if (each == &device || strcmp(each->name, device.name) == 0)
            return true;
    return false;
}

void append_device(netdevice& device)
{
    bottom_half_guard held;
    device.next = nullptr;
    netdevice** slot = &dev_base;
    while (*slot)
        slot = &(*slot)->next;
    *slot = &device;
}

// Returns whether the device was on the list.
bool unlink_device(netdevice& device)
{
    // The removed device keeps its own `next`, so a reader standing on it can still walk on;
    // `dev_wait_for_readers` then lets such readers finish.
    bottom_half_guard held;
    for (netdevice** slot = &dev_base; *slot; slot = &(*slot)->next) {
        if (*slot == &device) {
            *slot = device.next;
            return true;
        }
    }
    return false;
}

// What registration does once the device may be probed: its init, its index and its discipline.
int start_device(netdevice& device)
{
    // A failing init ends the start before an index is used up.
    if (device.init && device.init(device))
        return -EIO;
    device.ifindex = dev_new_index();
    // Still -1 means that init named no underlying device, so the device counts as its own link.
    if (device.link_ifindex == -1)
        device.link_ifindex = device.ifindex;
    dev_init_scheduler(device);
    return 0;
}

} // namespace

void format_device_name(char* name, std::string_view pattern, int number)
{
    bounded_writer out{name, IFNAMSIZ};
    // With "eth%d" and 3, the mark is 3, and "eth", "3" and an empty rest give "eth3". Without
    // "%d" the whole pattern is copied and the number ignored.
    size_t mark = pattern.find("%d");
    out.append(pattern.substr(0, mark));
    if (mark != std::string_view::npos) {
        out.print("%d", number);
        out.append(pattern.substr(mark + 2));
    }
}

constinit int dev_lockct;

void dev_wait_for_readers()
{
    // Yields the processor until the count is zero, so the caller must be a task that may give
    // way.
    while (dev_lockct)
        yield_processor();
}
constinit bool dev_boot_phase = true;

netdevice* dev_get(const char* name)
{
    for (netdevice* device = dev_base; device; device = device->next)
        if (strcmp(device->name, name) == 0)
            return device;
    return nullptr;
}

netdevice* dev_get_by_index(int index)
{
    for (netdevice* device = dev_base; device; device = device->next)
        if (device->ifindex == index)
            return device;
    return nullptr;
}

netdevice* dev_get_by_hwaddr(u16 type, const u8* address)
{
    for (netdevice* device = dev_base; device; device = device->next)
        if (device->type == type && memcmp(device->hw_addr, address, device->addr_len) == 0)
            return device;
    return nullptr;
}

// Tries the numbers 0 to 99, writing each candidate straight into the device's name buffer, which
// must therefore exist. The device must not be listed yet: the lookup would find the device itself
// every time and the search would end in -ENFILE.
int dev_alloc_name(netdevice& device, const char* pattern)
{
    for (int number = 0; number <= LAST_NAME_NUMBER; ++number) {
        format_device_name(device.name, pattern, number);
        if (!dev_get(device.name))
            return number;
    }
    return -ENFILE;
}

netdevice* dev_alloc(const char* pattern, int& error)
{
    // The name buffer lies directly behind the record in the same block, so a single kfree
    // releases both.
    auto* device = static_cast<netdevice*>(kmalloc(sizeof(netdevice) + IFNAMSIZ, ALLOC_KERNEL));
    if (!device) {
        error = -ENOBUFS;
        return nullptr;
    }
    device->name = reinterpret_cast<char*>(device + 1);
    int number = dev_alloc_name(*device, pattern);
    if (number < 0) {
        kfree(device);
        error = number;
        return nullptr;
    }
    return device;
}

// Nothing is returned, so a caller has to look the name up again to learn whether the device has
// appeared.
void dev_load_module(const char* name)
{
    if (!dev_get(name) && capable(capability::sys_module))
        request_module(name);
}

int register_netdevice_notifier(notifier_entry& entry)
{
    notifier_register(netdev_chain, entry);
    return 0;
}

int unregister_netdevice_notifier(notifier_entry& entry)
{
    return notifier_unregister(netdev_chain, entry);
}

void netdev_event_send(int event, netdevice& device)
{
    notifier_run(netdev_chain, event, &device);
}

void netdev_state_change(netdevice& device)
{
    if (device.is_up())
        netdev_event_send(netdev_event::change, device);
}

int dev_new_index()
{
    for (;;) {
        // After 0x7fffffff the counter restarts at 1, so it never overflows and 0 is never handed
        // out. After such a wrap old indexes may still be in use, hence the lookup.
        ifindex_counter = ifindex_counter >= LAST_INDEX ? 1 : ifindex_counter + 1;
        if (!dev_get_by_index(ifindex_counter))
            return ifindex_counter;
    }
}

int register_netdevice(netdevice& device)
{
    device.xmit_owner = -1;

    if (dev_boot_phase) {
        printk("<6>early initialization of device %s is deferred\n", device.name);
        if (listed(device))
            return -EEXIST;
        append_device(device);
        return 0;
    }

    // Set before init runs, so that an init can store the index of an underlying device and have
    // it kept.
    device.link_ifindex = -1;
    if (device.init && device.init(device))
        return -EIO;
    device.ifindex = dev_new_index();
    if (device.link_ifindex == -1)
        device.link_ifindex = device.ifindex;
    if (listed(device))
        return -EEXIST;
    // The discipline is in place before the device can be found on the list, and the event goes
    // out last, so listeners already find the device there.
    dev_init_scheduler(device);
    append_device(device);
    netdev_event_send(netdev_event::registered, device);
    return 0;
}

int unregister_netdevice(netdevice& device)
{
    if (device.is_up())
        dev_close(device);
    if (!unlink_device(device))
        return -ENODEV;
    // Readers must be gone before the teardown below, and the destructor comes last because the
    // record may not outlive it.
    dev_wait_for_readers();
    // In the boot phase a device has only been linked and not announced, so these steps are left
    // out.
    if (!dev_boot_phase) {
        dev_shutdown(device);
        netdev_event_send(netdev_event::unregistered, device);
        dev_mc_discard(device);
    }
    if (device.destructor)
        device.destructor(device);
    return 0;
}

BOOT_CODE int net_device_layer_setup()
{
    clear_receive_backlog();

    for (netdevice* device = dev_base; device;) {
        netdevice* following = device->next;
        device->xmit_owner = -1;
        device->link_ifindex = -1;
        if (start_device(*device))
            unlink_device(*device);
        device = following;
    }

    device_reports_setup();
    bh_install(bottom_half::network, net_receive_bh);
    // Cleared only after the walk: a device registered by an init during the walk is merely
    // linked, while later ones go through the full registration.
    dev_boot_phase = false;

    dst_device_layer_setup();
    dev_mcast_setup();
    return 0;
}
