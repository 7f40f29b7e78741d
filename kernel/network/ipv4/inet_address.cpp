// The address lists of the devices. Each device's list holds its primary addresses first, by
// scope from the widest, and then its secondaries, which share a primary's prefix. Every change is
// announced on the interface-address chain, which the forwarding tables follow.
//
// Changes run under `rtnl_sem`; the bottom half reads the lists without a lock, so each change is
// one pointer store.

#include "network/inet_address.h"
#include "abi/errno.h"
#include "core/printk.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "network/ip.h"
#include "network/netdevice.h"
#include "network/utilities.h"

namespace {

constinit notifier_chain address_notifiers;
// Records handed out by inet_address_alloc and not yet freed.
int address_records;

be32 prefix_of(const ipv4_interface_address& address)
{
    return address.address & address.mask;
}

// Listeners get a pointer to the record itself, so a removal must be announced before the record
// is freed.
void announce(int event, ipv4_interface_address& address)
{
    notifier_run(address_notifiers, event, &address);
}

bool same_prefix(const ipv4_interface_address& one, const ipv4_interface_address& other)
{
    return one.mask == other.mask && prefix_of(one) == (other.address & one.mask);
}

} // namespace

void inet_address_notifier_register(notifier_entry& entry)
{
    notifier_register(address_notifiers, entry);
}

int inet_address_notifier_unregister(notifier_entry& entry)
{
    return notifier_unregister(address_notifiers, entry);
}

// Returns null when memory runs out, and then counts nothing.
ipv4_interface_address* inet_address_alloc()
{
    auto* address = kmalloc_new<ipv4_interface_address>(ALLOC_KERNEL);
    if (address)
        ++address_records;
    return address;
}

// Accepts null. Records must come from inet_address_alloc, or the count goes wrong.
void inet_address_free(ipv4_interface_address* address)
{
    if (!address)
        return;
    --address_records;
    kmalloc_delete(address);
}

// Takes ownership of the record whatever the outcome: it is linked or freed. A record without a
// local address is freed and still reported as 0, so the caller must not touch it after the call.
int inet_insert_address(ipv4_device_info& info, ipv4_interface_address* address)
{
    if (!address->local) {
        inet_address_free(address);
        return 0;
    }
    // Whether the address is a secondary follows from the list, not from what the caller set.
    address->flags &= ~ifa_flag::secondary;
    chain_link* after = nullptr; // the insertion point: behind the primaries of as wide a scope
    for (ipv4_interface_address& other : info.addresses) {
        if (!is_secondary(other) && static_cast<u8>(other.scope) >= static_cast<u8>(address->scope))
            after = &other.link;
        if (same_prefix(other, *address)) {
            if (other.local == address->local) {
                inet_address_free(address);
                return -EEXIST;
            }
            if (other.scope != address->scope) {
                inet_address_free(address);
                return -EINVAL;
            }
            address->flags |= ifa_flag::secondary;
        }
    }

    if (!is_secondary(*address)) {
        net_srandom(address->local.raw());
        if (after)
            address->link.link_after(*after);
        else
            info.addresses.push_front(*address);
    } else {
        // Secondaries go to the very end, because the lookups below stop at the first one and
        // would miss a primary placed behind it.
        ipv4_interface_address* last = nullptr;
        for (ipv4_interface_address& other : info.addresses)
            last = &other;
        if (last)
            address->link.link_after(last->link);
        else
            info.addresses.push_front(*address);
    }
    // Announced after linking, so listeners that walk the list find the new address in it.
    announce(inet_address_event::up, *address);
    return 0;
}

// Removing a primary takes the secondaries of its prefix along, each announced on its own;
// removing a secondary affects that one alone. With `destroy` false the record stays the caller's.
void inet_delete_address(ipv4_device_info& info, ipv4_interface_address& address, bool destroy)
{
    if (!is_secondary(address)) {
        // Entries are unlinked during the walk, so it uses the iteration that tolerates removal.
        for (ipv4_interface_address& other : info.addresses.removable()) {
            if (&other == &address || !is_secondary(other) || !same_prefix(address, other))
                continue;
            other.link.unlink();
            announce(inet_address_event::down, other);
            inet_address_free(&other);
        }
    }
    address.link.unlink();
    announce(inet_address_event::down, address);
    if (!destroy)
        return;
    inet_address_free(&address);
    // When the last address goes, the device's IPv4 data goes too, so the caller must not use
    // `info` afterwards.
    if (info.addresses.empty())
        ipv4_device_destroy(info);
}

// Creates the device's IPv4 data on first use. The record is consumed on failure as well.
int inet_set_address(netdevice& device, ipv4_interface_address* address)
{
    ipv4_device_info* info = device.ipv4_data;
    if (!info && !(info = ipv4_device_create(device))) {
        inet_address_free(address);
        return -ENOBUFS;
    }
    address->device_info = info;
    // Set before insertion, which compares scopes; a loopback address is valid only within this
    // host.
    if (ipv4_is_loopback(address->local))
        address->scope = route_scope::host;
    return inet_insert_address(*info, address);
}

int inet_class_length(be32 address)
{
    u8 first = ip_first_octet(address);
    if (first == 0)
        return 0;
    if (first < 128)
        return 8;
    if (first < 192)
        return 16;
    if (first < 224)
        return 24;
    return -1;
}

// Prefers a primary of the given device whose prefix holds the destination, then another of its
// primaries with a suitable scope, and after that other devices. A zero destination accepts the
// first suitable one.
be32 inet_choose_source_address(netdevice* device, be32 destination, route_scope scope)
{
    be32 remembered;
    bool found = false;
    if (device && device->ipv4_data) {
        for (const ipv4_interface_address& address : device->ipv4_data->addresses) {
            if (is_secondary(address))
                break;
            // A larger scope number means a narrower reach, so such an address would not be valid
            // as far as the caller needs.
            if (static_cast<u8>(address.scope) > static_cast<u8>(scope))
                continue;
            if (!destination || prefix_of(address) == (destination & address.mask))
                return address.local;
            remembered = address.local;
            found = true;
        }
    }
    if (found || static_cast<u8>(scope) >= static_cast<u8>(route_scope::link))
        return remembered;
    // Any device's will do; the loopback device comes first, and prefers its other addresses.
    for (netdevice* other = dev_base; other; other = other->next) {
        if (!other->ipv4_data)
            continue;
        for (const ipv4_interface_address& address : other->ipv4_data->addresses) {
            if (is_secondary(address))
                break;
            if (static_cast<u8>(address.scope) <= static_cast<u8>(scope))
                return address.local;
        }
    }
    return {};
}

// Null both for an unknown index and for a device without IPv4 data.
ipv4_device_info* ipv4_device_by_index(int index)
{
    netdevice* device = dev_get_by_index(index);
    return device ? device->ipv4_data : nullptr;
}

bool inet_address_onlink(const ipv4_device_info& info, be32 address, be32 other)
{
    for (const ipv4_interface_address& own : info.addresses) {
        // Stopping here loses nothing, since a secondary shares its prefix and mask with a
        // primary.
        if (is_secondary(own))
            break;
        if ((address & own.mask) == prefix_of(own) &&
            (!other || (other & own.mask) == prefix_of(own)))
            return true;
    }
    return false;
}

// The mask must match exactly, while `prefix` may have host bits set, as they are masked off. The
// record returned still belongs to the list.
ipv4_interface_address* inet_address_by_prefix(const ipv4_device_info& info, be32 prefix, be32 mask)
{
    for (ipv4_interface_address& own : info.addresses) {
        if (is_secondary(own))
            break;
        if (own.mask == mask && (prefix & mask) == prefix_of(own))
            return &own;
    }
    return nullptr;
}
