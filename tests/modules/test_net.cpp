// The driver of the simulator's network cards: each card with a cable becomes an Ethernet device
// "eth%d". Frames leave through the transmit window, one at a time, and arrive by interrupt
// through the receive window into the receive backlog.
//
// The transmitter is busy from a send until the card reports it sent; the interrupt then frees it
// and lets the network bottom half run the device's queue again. The interrupt handler is the only
// reader of the receive window.

#include "core/bottom_half.h"
#include "core/module.h"
#include "core/printk.h"
#include "core/timer.h"
#include "cpu_board/irq.h"
#include "memory/page_alloc.h"
#include "memory/slab.h"
#include "network/ethernet.h"
#include "network/netdevice.h"
#include "network/skb_routines.h"
#include "test_net_hardware.h"

using namespace test_net::hardware;

namespace {

// Binds each cabled card to a network device whose function pointers lead to the `card_` functions
// here. `card_open` claims the interrupt line and turns the card on, `card_transmit` and
// `card_interrupt` pass `tx_busy` between them, and `card_stop` undoes the opening. The device's
// private data holds the card's index, from which `reg` and `window` compute every address, so
// `set_up` must store it before either is used.
constexpr unsigned RECEIVE_ALIGNMENT = 2; // puts the IP header on a word
constexpr unsigned MULTICAST_FILTER_BITS = 64;
constexpr unsigned FILTER_WORD_BITS = 32;
// The events that `card_open` enables. `busy` and `link` are conditions to be read from `status`,
// not events.
constexpr u32 INTERRUPTS = card::received | card::sent | card::link_changed | card::error;

struct card_state {
    unsigned index;
    net_device_stats stats;
};

// By card index; null where no cable was found, which `cleanup_module` skips.
constinit netdevice* cards[card_count];

card_state& state_of(netdevice& device)
{
    return *static_cast<card_state*>(device.private_data);
}

device_register<u32> reg(const netdevice& device, u32 offset)
{
    return card_register(static_cast<const card_state*>(device.private_data)->index, offset);
}

address_t window(const netdevice& device, u32 offset)
{
    unsigned index = static_cast<const card_state*>(device.private_data)->index;
    // The receive window of card 1 is at 0x0d100000 + 0x10000 + 0x1000 = 0x0d111000, before the
    // conversion to an uncached address.
    return uncached_address(card::first_base + index * card::spacing + offset);
}

void receive_frames(netdevice& device)
{
    card_state& state = state_of(device);
    // The length reads 0 once no frame waits. Each pass must end with `release`, also for a
    // dropped frame, or the same frame would be seen again.
    while (u32 length = reg(device, card::receive_length).read()) {
        // Atomic, because an interrupt handler cannot sleep for memory.
        skbuff* buffer = alloc_skb(length + RECEIVE_ALIGNMENT, ALLOC_ATOMIC);
        if (!buffer) {
            ++state.stats.rx_dropped;
        } else {
            // 2 bytes of room and the 14 of the Ethernet header put the IP header at offset 16.
            skb_reserve(*buffer, RECEIVE_ALIGNMENT);
            copy_from_window(skb_put(*buffer, length), window(device, card::receive_window),
                             length);
            buffer->dev = &device;
            // Also sets `pkt_class`, so the multicast test has to follow it.
            buffer->protocol = eth_type_trans(*buffer, device);
            if (buffer->pkt_class == packet_class::multicast)
                ++state.stats.multicast;
            ++state.stats.rx_packets;
            state.stats.rx_bytes += length;
            device.last_rx = jiffies;
            // The buffer belongs to the backlog from here on, so the counting is done before.
            netif_rx(*buffer);
        }
        reg(device, card::command).write(card::release);
    }
}

void card_interrupt(unsigned, void* data, entry_frame&)
{
    netdevice& device = *static_cast<netdevice*>(data);
    device.interrupt = 1;
    // Read once; the branches below work from this copy. `received` is not written back, as
    // emptying the receive window deals with it.
    u32 status = reg(device, card::status).read();
    if (status & card::received)
        receive_frames(device);
    if (status & card::error) {
        ++state_of(device).stats.tx_errors;
        reg(device, card::status).write(card::error);
    }
    if (status & card::link_changed)
        reg(device, card::status).write(card::link_changed);
    if (status & card::sent) {
        // Acknowledged before the transmitter is freed, so that the `sent` of a following frame is
        // not cleared by mistake. `tx_busy` must be 0 before the bottom half runs the queue, or
        // the queue would find the card still busy.
        reg(device, card::status).write(card::sent);
        device.tx_busy = 0;
        bh_raise(bottom_half::network);
    }
    device.interrupt = 0;
}

unsigned line_of(const netdevice& device)
{
    return device.irq;
}

int card_transmit(skbuff& buffer, netdevice& device)
{
    // 1 leaves the buffer with the caller, to be sent later. 0 means that this function has freed
    // it, which includes a frame of a bad length.
    if (device.tx_busy || (reg(device, card::status).read() & card::busy))
        return 1;
    card_state& state = state_of(device);
    if (buffer.len < header_size || buffer.len > longest_frame) {
        ++state.stats.tx_errors;
        kfree_skb(buffer);
        return 0;
    }
    // Set before the command is written, because the interrupt that clears it may come straight
    // after.
    device.tx_busy = 1;
    copy_to_window(window(device, card::transmit_window), buffer.data, buffer.len);
    reg(device, card::transmit_length).write(buffer.len);
    reg(device, card::command).write(card::transmit);
    device.trans_start = jiffies;
    ++state.stats.tx_packets;
    state.stats.tx_bytes += buffer.len;
    // The card has its own copy in the window by now. The length is not needed after this.
    kfree_skb(buffer);
    return 0;
}

void card_set_multicast(netdevice& device)
{
    // Reception is always on in this value, so calling this from `card_open` is what starts the
    // receiver.
    u32 control = card::receive;
    if (device.flags & IFF_PROMISC)
        control |= card::promiscuous;
    if (device.flags & IFF_ALLMULTI)
        control |= card::all_multicast;
    // Built anew from the whole list, so an address that has left the list loses its bit unless
    // another shares it.
    u32 filter[MULTICAST_FILTER_BITS / FILTER_WORD_BITS] = {};
    for (mcast_entry* entry = device.mcast_list; entry; entry = entry->next) {
        if (entry->addr_len != ETH_ALEN)
            continue;
        // A last byte of 0xfb is 251, and 251 % 64 = 59, which is bit 27 of the second word.
        unsigned bit = entry->addr[ETH_ALEN - 1] % MULTICAST_FILTER_BITS;
        filter[bit / FILTER_WORD_BITS] |= 1U << (bit % FILTER_WORD_BITS);
    }
    // The filter goes in before `control`, so a receiver being turned on already has it.
    reg(device, card::filter_low).write(filter[0]);
    reg(device, card::filter_high).write(filter[1]);
    reg(device, card::control).write(control);
}

int card_open(netdevice& device)
{
    // The handler must be in place before the card may interrupt. If the line is refused, the card
    // is left untouched.
    if (int error = request_irq(line_of(device), card_interrupt, 0, device.name, &device))
        return error;
    device.tx_busy = 0;
    device.start = 1;
    // Drops events left from before the opening, which would otherwise interrupt as soon as they
    // are enabled.
    reg(device, card::status).write(card::sent | card::link_changed | card::error);
    card_set_multicast(device);
    reg(device, card::interrupt_enable).write(INTERRUPTS);
    return 0;
}

int card_stop(netdevice& device)
{
    // The card is silenced before its handler is removed.
    reg(device, card::interrupt_enable).write(0);
    reg(device, card::control).write(0);
    free_irq(line_of(device), &device);
    device.start = 0;
    device.tx_busy = 0;
    return 0;
}

net_device_stats* card_stats(netdevice& device)
{
    card_state& state = state_of(device);
    // Copied, not added: the register is taken as a running total.
    state.stats.rx_missed_errors = reg(device, card::missed).read();
    return &state.stats;
}

bool has_cable(unsigned index)
{
    // An address of all zeros means that no cable is attached.
    return card_register(index, card::mac_low).read() ||
           card_register(index, card::mac_high).read();
}

void set_up(netdevice& device, unsigned index)
{
    // Everything that goes through `reg` or `window` relies on this.
    state_of(device).index = index;
    u32 words[2] = {card_register(index, card::mac_low).read(),
                    card_register(index, card::mac_high).read()};
    // Takes bytes 0-3 from the first word and 4-5 from the second, and ignores the second word's
    // upper half. The order comes out right because the words are stored lowest byte first.
    memcpy(device.hw_addr, words, address_size);
    device.irq = card::first_interrupt_line + index;
    device.base_addr = card::first_base + index * card::spacing;
    device.open = card_open;
    device.stop = card_stop;
    device.transmit = card_transmit;
    device.set_mcast_list = card_set_multicast;
    device.get_stats = card_stats;
}

} // namespace

int init_module()
{
    int made = 0;
    for (unsigned index = 0; index < card_count; ++index) {
        if (!has_cable(index))
            continue;
        netdevice* device = init_etherdev(nullptr, sizeof(card_state));
        if (!device || !device->private_data)
            return -ENOMEM;
        set_up(*device, index);
        cards[index] = device;
        printk("<6>%s: test network card %u, %02x:%02x:%02x:%02x:%02x:%02x\n", device->name, index,
               device->hw_addr[0], device->hw_addr[1], device->hw_addr[2], device->hw_addr[3],
               device->hw_addr[4], device->hw_addr[5]);
        ++made;
    }
    // One cabled card is enough for the module to load.
    return made ? 0 : -ENODEV;
}

void cleanup_module()
{
    // By reference, so that the slot itself is cleared. The device leaves the network's lists
    // before its memory is freed.
    for (netdevice*& device : cards) {
        if (!device)
            continue;
        unregister_netdev(*device);
        kfree(device);
        device = nullptr;
    }
}
