// Each device's list of the link-level multicast addresses that its users want, with a count per
// address, pushed to the driver whenever the list changes; and /proc/net/dev_mcast.
//
// The lists change with bottom halves held off; the driver is told with them enabled.

#include "abi/errno.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "devices.h"
#include "filesystems/procfs.h"
#include "lib/string.h"
#include "memory/page_alloc.h"
#include "memory/slab.h"
#include "network/netdevice.h"

namespace {

// Each device's multicast addresses form a singly linked list of counted entries, one for each
// distinct pair of address and length. Adding and deleting search it with the same comparison and
// change it inside a bottom-half guard. They call the upload only when an entry appears or goes,
// once the guard's scope has closed; a mere change of count stays unannounced. A plain user raises
// `users` at every add, while the global claim is a flag that adds one to `users` at most once.
// Discarding empties the list without calling the driver.
bool same(const mcast_entry& entry, const void* address, unsigned length)
{
    return entry.addr_len == length && memcmp(entry.addr, address, length) == 0;
}

int dev_mcast_report(proc_read& read)
{
    for (netdevice* device = dev_base; device; device = device->next) {
        for (mcast_entry* entry = device->mcast_list; entry; entry = entry->next) {
            read.page.print("%-4d %-15s %-5d %-5d ", device->ifindex, device->name, entry->users,
                            entry->global_users);
            for (unsigned byte = 0; byte < entry->addr_len; ++byte)
                read.page.print("%02x", entry->addr[byte]);
            read.page.put('\n');
            // The test follows the newline, so a report that is cut short still ends on a whole
            // entry.
            if (read.satisfied())
                return read.window();
        }
    }
    return read.window();
}

} // namespace

void dev_mc_upload(netdevice& device)
{
    // The changed list stays on the device, so a later upload, once the device is up, covers this
    // change too.
    if (!device.is_up() || !device.set_mcast_list)
        return;
    bottom_half_guard held;
    // Registration sets this field to -1, and that resting value returns as soon as the driver's
    // call is over; both writes stay inside the guard.
    device.xmit_owner = 0;
    device.set_mcast_list(device);
    device.xmit_owner = -1;
}

int dev_mc_add(netdevice& device, const void* address, unsigned length, bool global)
{
    // The later copy into the entry relies on this bound.
    if (length > MAX_LINK_ADDRESS)
        return -EINVAL;
    // Allocation comes before the guard because ALLOC_KERNEL may sleep. A failure counts only if
    // the address turns out to be new, since a known one needs no memory.
    auto* spare = static_cast<mcast_entry*>(
        kmalloc(sizeof(mcast_entry), in_interrupt() ? ALLOC_ATOMIC : ALLOC_KERNEL));
    {
        bottom_half_guard held;
        for (mcast_entry* entry = device.mcast_list; entry; entry = entry->next) {
            if (!same(*entry, address, length))
                continue;
            // Two plain adds and two global adds of one address leave `users` at 3 and
            // `global_users` at 1.
            if (!global)
                ++entry->users;
            else if (!entry->global_users) {
                entry->global_users = 1;
                ++entry->users;
            }
            kfree(spare);
            return 0;
        }
        if (!spare)
            return -ENOMEM;
        memset(spare, 0, sizeof *spare);
        memcpy(spare->addr, address, length);
        spare->addr_len = length;
        spare->users = 1;
        spare->global_users = global ? 1 : 0;
        spare->next = device.mcast_list;
        device.mcast_list = spare;
        ++device.mcast_count;
    }
    dev_mc_upload(device);
    return 0;
}

int dev_mc_delete(netdevice& device, const void* address, unsigned length, bool global)
{
    {
        bottom_half_guard held;
        // `slot` points at the link that leads to the entry, so the head is unlinked in the same
        // way as any other entry.
        mcast_entry** slot = &device.mcast_list;
        while (*slot && !same(**slot, address, length))
            slot = &(*slot)->next;
        mcast_entry* entry = *slot;
        if (!entry)
            return -ENOENT;
        if (global) {
            // Dropping a global claim that nobody holds must fail before `users` is touched, or a
            // plain user's count would be lost.
            if (!entry->global_users)
                return -ENOENT;
            entry->global_users = 0;
        }
        // From `users` 3 with one global claim, a global delete leaves 2, and two plain deletes
        // then reach 0 and remove the entry.
        if (--entry->users)
            return 0;
        *slot = entry->next;
        --device.mcast_count;
        kfree(entry);
    }
    dev_mc_upload(device);
    return 0;
}

void dev_mc_discard(netdevice& device)
{
    bottom_half_guard held;
    while (mcast_entry* entry = device.mcast_list) {
        device.mcast_list = entry->next;
        // A remaining global claim alone (1 and 1) passes silently; 2 against 1 means a plain user
        // never deleted its address.
        if (entry->users > entry->global_users)
            printk("dev_mc_discard: multicast leakage! dmi_users=%d\n", entry->users);
        kfree(entry);
    }
    device.mcast_count = 0;
}

BOOT_CODE void dev_mcast_setup()
{
    if (proc_node* entry = create_proc_entry("net/dev_mcast", 0, nullptr))
        entry->text_reader = dev_mcast_report;
}
