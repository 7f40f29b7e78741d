// Drivers of an older kind for the simulator's two network cards, which send and never receive.
// They register records of their own, without a name, and take the "eth%d" they are given. Neither
// caches link headers. The first builds its headers itself and has its neighbours use the
// compatibility output, so that the header is finished by the Ethernet rebuild and ARP; the second
// has the standard header builder. Both take interface maps.

#include "core/bottom_half.h"
#include "core/module.h"
#include "cpu_board/irq.h"
#include "network/arp.h"
#include "network/ethernet.h"
#include "network/neighbour.h"
#include "network/netdevice.h"
#include "network/skb_routines.h"
#include "test_net_hardware.h"

using namespace test_net::hardware;

namespace {

constinit char names[card_count][IFNAMSIZ];
constinit netdevice cards[card_count] = {{.name = names[0]}, {.name = names[1]}};
constinit bool registered[card_count];

unsigned index_of(const netdevice& device)
{
    return static_cast<unsigned>(&device - cards);
}

device_register<u32> reg(const netdevice& device, u32 offset)
{
    return card_register(index_of(device), offset);
}

void sent_interrupt(unsigned, void* data, entry_frame&)
{
    netdevice& device = *static_cast<netdevice*>(data);
    u32 status = reg(device, card::status).read();
    reg(device, card::status).write(status & (card::sent | card::error | card::link_changed));
    if (status & card::sent) {
        device.tx_busy = 0;
        bh_raise(bottom_half::network);
    }
}

int card_transmit(skbuff& buffer, netdevice& device)
{
    if (device.tx_busy || (reg(device, card::status).read() & card::busy))
        return 1;
    if (buffer.len <= longest_frame) {
        device.tx_busy = 1;
        address_t base = card::first_base + index_of(device) * card::spacing;
        copy_to_window(base + card::transmit_window, buffer.data, buffer.len);
        reg(device, card::transmit_length).write(buffer.len);
        reg(device, card::command).write(card::transmit);
    }
    kfree_skb(buffer);
    return 0;
}

int card_open(netdevice& device)
{
    if (int error = request_irq(device.irq, sent_interrupt, 0, device.name, &device))
        return error;
    reg(device, card::status).write(card::sent | card::link_changed | card::error);
    reg(device, card::interrupt_enable).write(card::sent);
    device.tx_busy = 0;
    device.start = 1;
    return 0;
}

int card_stop(netdevice& device)
{
    reg(device, card::interrupt_enable).write(0);
    free_irq(device.irq, &device);
    device.start = 0;
    return 0;
}

// A builder that is not the standard one, though it frames the same way.
int own_build_header(skbuff& buffer, netdevice& device, u16 type, const u8* destination,
                     const u8* source, unsigned length)
{
    return eth_build_header(buffer, device, type, destination, source, length);
}

int old_neighbour(neighbour& entry)
{
    entry.ops = &arp_broken_ops;
    entry.output = entry.ops->output;
    return 0;
}

int old_neighbour_parms(netdevice&, neigh_parms& parms)
{
    parms.setup = old_neighbour;
    return 0;
}

void set_up(netdevice& device, unsigned index)
{
    ether_setup(device);
    u32 words[2] = {card_register(index, card::mac_low).read(),
                    card_register(index, card::mac_high).read()};
    memcpy(device.hw_addr, words, address_size);
    device.irq = card::first_interrupt_line + index;
    device.base_addr = static_cast<u16>(index);
    device.open = card_open;
    device.stop = card_stop;
    device.transmit = card_transmit;
    device.set_config = eth_apply_map;
    device.header_cache_build = nullptr;
    device.header_cache_update = nullptr;
    if (index == 0) {
        device.build_header = own_build_header;
        device.neigh_setup = old_neighbour_parms;
    }
}

} // namespace

int init_module()
{
    for (unsigned index = 0; index < card_count; ++index) {
        set_up(cards[index], index);
        if (int error = register_netdev(cards[index])) {
            cleanup_module();
            return error;
        }
        registered[index] = true;
    }
    return 0;
}

void cleanup_module()
{
    for (unsigned index = 0; index < card_count; ++index) {
        if (registered[index])
            unregister_netdev(cards[index]);
        registered[index] = false;
    }
}
