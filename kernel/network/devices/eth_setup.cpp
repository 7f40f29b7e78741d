// Ethernet device records: the "eth%d" name slots, the Ethernet defaults, the static probe slots
// eth0 to eth7 with the "ether=" boot option, and registration under the configuration lock.
//
// In tasks; the name slots change with bottom halves held off.

#include "abi/errno.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/timer.h"
#include "cpu_board/irq.h"
#include "devices.h"
#include "lib/compiler.h"
#include "lib/string.h"
#include "memory/page_alloc.h"
#include "memory/slab.h"
#include "network/ethernet.h"
#include "network/netdevice.h"
#include "network/skbuff.h"
#include "network/utilities.h"

#include <array>

namespace {

// Ethernet devices get their names, defaults and registration here. `eth_name_slots` records which
// device holds each name from eth0 to eth15: `ether_setup` claims the slot that a name asks for,
// unnamed devices take the first free one, and `unregister_netdev` gives it back. The static
// devices carry `eth_slot_probe` as their init, which tries the driver lists in order until a
// probe returns 0. Calls that register or unregister a device hold `rtnl_sem`.
constexpr unsigned ETH_NAME_SLOTS = 16;
constexpr u32 UNCHANGED_ADDRESS = 0xffffffff;
constexpr u16 UNCHANGED_BASE = 0xffff;
constexpr u8 UNCHANGED_BYTE = 0xff;
constexpr u32 ETH_TX_QUEUE_LENGTH = 100; // frames

constinit netdevice* eth_name_slots[ETH_NAME_SLOTS];

// A driver's probe, and what its first autoprobe found.
struct probe_entry {
    // A null probe marks the end of a list.
    int (*probe)(netdevice& device);
    // Zero, also the initial value, lets the entry be autoprobed; a failure stored here bars later
    // autoprobes.
    int status;
};

// The driver lists, in the order they are tried; this build has no Ethernet drivers in them.
constexpr unsigned PROBE_LISTS = 11;
constexpr unsigned SLOW_PROBE_LIST = 9; // skipped for `device_probe::skip_slow_probes`
// Its only entry has a null probe, so running this list gives -ENODEV at once.
constinit probe_entry empty_probe_list[1] = {};
constinit std::array<probe_entry*, PROBE_LISTS> probe_lists = {
    empty_probe_list, empty_probe_list, empty_probe_list, empty_probe_list,
    empty_probe_list, empty_probe_list, empty_probe_list, empty_probe_list,
    empty_probe_list, empty_probe_list, empty_probe_list};

int run_probe_list(netdevice& device, probe_entry* list)
{
    for (probe_entry* entry = list; entry->probe; ++entry) {
        // With a base address set, every driver is asked, even one whose autoprobe failed before.
        if (device.base_addr && entry->probe(device) == 0)
            return 0;
        // A success keeps the status at 0, so the same driver is tried again for the next device.
        // After a failure, a device without a base address passes this entry by.
        if (entry->status == 0) {
            entry->status = entry->probe(device);
            if (entry->status == 0)
                return 0;
        }
    }
    return -ENODEV;
}

// The number after "eth", when the name has one in the slots' range.
int slot_number(const char* name)
{
    if (strncmp(name, "eth", 3) != 0)
        return -1;
    const char* end;
    unsigned long number = simple_strtoul(name + 3, &end, 10);
    // "eth12" gives 12, while "eth" (no digits), "eth1x" (text after the number) and "eth16"
    // (beyond the slots) all give -1.
    if (end == name + 3 || *end || number >= ETH_NAME_SLOTS)
        return -1;
    return static_cast<int>(number);
}

int first_free_slot()
{
    for (unsigned slot = 0; slot < ETH_NAME_SLOTS; ++slot)
        if (!eth_name_slots[slot])
            return static_cast<int>(slot);
    return -1;
}

bool unnamed(const netdevice& device)
{
    return device.name[0] == '\0' || device.name[0] == ' ';
}

// Names an unnamed device after the first free slot and takes the slot. Returns the slot, or -1.
int give_slot_name(netdevice& device)
{
    // When all slots are taken, the name is left as it was. Otherwise the name must point to a
    // writable buffer of IFNAMSIZ bytes.
    int slot = first_free_slot();
    if (slot < 0)
        return -1;
    format_device_name(device.name, "eth%d", slot);
    eth_name_slots[slot] = &device;
    return slot;
}

void free_name_slot(const netdevice& device)
{
    // Only addresses are compared and the record is not read, which matters because
    // `unregister_netdev` calls this after the device's destructor has run.
    for (netdevice*& slot : eth_name_slots)
        if (slot == &device)
            slot = nullptr;
}

// A device already listed under an "eth%d" name that has no record in the slots yet.
netdevice* listed_unclaimed_device()
{
    bottom_half_guard held;
    char name[IFNAMSIZ];
    for (unsigned slot = 0; slot < ETH_NAME_SLOTS; ++slot) {
        // With eth0 claimed and eth1 listed but unclaimed, the search passes over slot 0 and
        // returns eth1.
        if (eth_name_slots[slot])
            continue;
        format_device_name(name, "eth%d", slot);
        if (netdevice* device = dev_get(name))
            return device;
    }
    return nullptr;
}

// Carries the result of `autoirq_setup` to `autoirq_report`. There is one such variable, so a
// setup must be followed by its own report before the next probing starts.
constinit u32 autoirq_lines;

void dl8023_build_header(datalink_client&, skbuff& buffer, const u8* destination)
{
    netdevice& device = *buffer.dev;
    // The null source makes `eth_build_header` use the device's own address. `buffer.len` is read
    // before the header is pushed, so the length field counts the payload alone.
    device.build_header(buffer, device, ETH_P_802_3, destination, nullptr, buffer.len);
}

char static_eth_names[STATIC_ETH_SLOTS][IFNAMSIZ] = {"eth0", "eth1", "eth2", "eth3",
                                                     "eth4", "eth5", "eth6", "eth7"};

constexpr netdevice static_slot(unsigned number, netdevice* next)
{
    return {.name = static_eth_names[number], .next = next, .init = eth_slot_probe};
}

} // namespace

// The eight records are chained at build time, so linking the first one onto the device list
// brings in all of them.
constinit netdevice static_eth_devices[STATIC_ETH_SLOTS] = {
    static_slot(0, &static_eth_devices[1]), static_slot(1, &static_eth_devices[2]),
    static_slot(2, &static_eth_devices[3]), static_slot(3, &static_eth_devices[4]),
    static_slot(4, &static_eth_devices[5]), static_slot(5, &static_eth_devices[6]),
    static_slot(6, &static_eth_devices[7]), static_slot(7, nullptr),
};

void ether_setup(netdevice& device)
{
    int slot = slot_number(device.name);
    if (slot >= 0) {
        // A device that already holds its slot passes quietly, as happens after `give_slot_name`.
        // If another device holds it, the slot stays with that one and the defaults below are
        // still applied.
        if (eth_name_slots[slot] && eth_name_slots[slot] != &device)
            printk("ether_setup: Ouch! Someone else took %s\n", device.name);
        else
            eth_name_slots[slot] = &device;
    }

    device.change_mtu = eth_set_mtu;
    device.build_header = eth_build_header;
    device.rebuild_header = eth_resolve_header;
    device.set_hw_addr = eth_set_hw_addr;
    device.header_cache_build = eth_header_cache_build;
    device.header_cache_update = eth_header_cache_set_dest;
    device.header_parse = eth_parse_source;

    device.type = ARPHRD_ETHER;
    device.header_len = ETH_HLEN;
    device.mtu = ETH_DATA_LEN;
    device.addr_len = ETH_ALEN;
    device.tx_queue_len = ETH_TX_QUEUE_LENGTH;
    memset(device.broadcast_addr, 0xff, ETH_ALEN);
    // Flags are overwritten, not added to, as are the MTU and queue length above, so a driver's
    // own values must be set after this call.
    device.flags = IFF_BROADCAST | IFF_MULTICAST;
}

int eth_set_mtu(netdevice& device, int mtu)
{
    // The comparison is signed, so a negative MTU fails the first test.
    if (mtu < static_cast<int>(ETH_MIN_MTU) || mtu > static_cast<int>(ETH_DATA_LEN))
        return -EINVAL;
    device.mtu = mtu;
    return 0;
}

int eth_set_hw_addr(netdevice& device, const socket_address& address)
{
    if (device.start)
        return -EBUSY;
    memcpy(device.hw_addr, address.data, device.addr_len);
    return 0;
}

int eth_apply_map(netdevice& device, const interface_map& map)
{
    // All ones in a field of the map means "leave as it is": an irq of 0xff keeps the present one,
    // while 5 replaces it.
    if (map.mem_start != UNCHANGED_ADDRESS)
        device.mem_start = map.mem_start;
    if (map.mem_end != UNCHANGED_ADDRESS)
        device.mem_end = map.mem_end;
    if (map.base_addr != UNCHANGED_BASE)
        device.base_addr = map.base_addr;
    if (map.irq != UNCHANGED_BYTE)
        device.irq = map.irq;
    if (map.dma != UNCHANGED_BYTE)
        device.dma = map.dma;
    if (map.port != UNCHANGED_BYTE)
        device.if_port = map.port;
    return 0;
}

netdevice* init_etherdev(netdevice* device, unsigned private_size)
{
    bool made = false;
    // Rounded up to whole 32-bit words, so a request for 5 bytes takes 8.
    u32 private_bytes = align_up<u32>(private_size, sizeof(u32));
    if (!device) {
        device = listed_unclaimed_device();
        if (device) {
            // The start-up walk would otherwise run the slot's probe; without an init,
            // `start_device` skips that step and the device stays listed.
            device->init = nullptr;
            if (private_bytes) {
                device->private_data = kmalloc(private_bytes, ALLOC_KERNEL);
                // The device is returned even when this allocation fails, so a caller that asked
                // for private data has to check the pointer.
                if (device->private_data)
                    memset(device->private_data, 0, private_bytes);
            }
        } else {
            // Record, private area and name buffer share one block in that order, so they are
            // freed together.
            u32 size = sizeof(netdevice) + private_bytes + IFNAMSIZ;
            void* memory = kmalloc(size, ALLOC_KERNEL);
            if (!memory)
                return nullptr;
            memset(memory, 0, size);
            device = static_cast<netdevice*>(memory);
            u8* after = static_cast<u8*>(memory) + sizeof(netdevice);
            if (private_bytes)
                device->private_data = after;
            device->name = reinterpret_cast<char*>(after + private_bytes);
            made = true;
        }
    }

    // The name has to come first, because `ether_setup` derives the slot from it.
    if (unnamed(*device))
        give_slot_name(*device);
    ether_setup(*device);
    // Only a record made here is registered: a reused one is already listed, and one passed in by
    // the caller is not registered by this function.
    if (made) {
        semaphore_guard configuring{rtnl_sem};
        register_netdevice(*device);
    }
    return device;
}

int register_netdev(netdevice& device)
{
    semaphore_guard configuring{rtnl_sem};
    // The slot is remembered so that a failure gives back only what was taken here; one claimed
    // earlier through `ether_setup` stays claimed.
    int slot = unnamed(device) ? give_slot_name(device) : -1;
    int error = register_netdevice(device);
    if (error && slot >= 0)
        eth_name_slots[slot] = nullptr;
    return error ? -EIO : 0;
}

void unregister_netdev(netdevice& device)
{
    semaphore_guard configuring{rtnl_sem};
    unregister_netdevice(device);
    free_name_slot(device);
}

int eth_slot_probe(netdevice& device)
{
    // The caller, `start_device`, takes any nonzero result as a failure and has the device
    // unlinked.
    if (device.base_addr == device_probe::dont_probe)
        return 1;
    for (unsigned list = 0; list < PROBE_LISTS; ++list) {
        if (list == SLOW_PROBE_LIST && device.base_addr == device_probe::skip_slow_probes)
            continue;
        if (run_probe_list(device, probe_lists[list]) == 0)
            return 0;
    }
    return -ENODEV;
}

BOOT_CODE void ether_boot_option(char* name, const option_numbers& numbers)
{
    netdevice* device = dev_get(name);
    if (!device)
        return;
    // Numbers are assigned in this order, so 5 and 0x300 set the irq and the base address and
    // leave the memory range alone. Values past the fourth are ignored.
    u32* fields[] = {&device->irq, &device->base_addr, &device->mem_start, &device->mem_end};
    for (int index = 0; index < numbers.count && index < static_cast<int>(std::size(fields));
         ++index)
        *fields[index] = numbers.values[index];
}

u32 autoirq_setup(u32)
{
    autoirq_lines = probe_irq_on();
    return autoirq_lines;
}

int autoirq_report(u32 wait_ticks)
{
    u32 until = jiffies + wait_ticks;
    // This is a busy wait on the tick count, so interrupts must be enabled or `jiffies` would
    // stand still. The barrier keeps the compiler from reusing an old value.
    while (!time_reached(until))
        compiler_barrier();
    return probe_irq_off(autoirq_lines);
}

datalink_client* dl8023_client_create()
{
    auto* client = kmalloc_new<datalink_client>(ALLOC_ATOMIC);
    if (!client)
        return nullptr;
    client->name = "802.3";
    client->build_header = dl8023_build_header;
    return client;
}

void dl8023_client_destroy(datalink_client* client)
{
    kfree(client);
}
