// The loopback device "lo": what it is given to send comes straight back through the receive
// backlog, with its checksums taken as verified.
//
// `loopback_transmit` runs with bottom halves held off, from `dev_queue_xmit`.

#include "abi/errno.h"
#include "core/printk.h"
#include "devices.h"
#include "memory/page_alloc.h"
#include "memory/slab.h"
#include "network/ethernet.h"
#include "network/neighbour.h"
#include "network/netdevice.h"
#include "network/skb_routines.h"

namespace {

constexpr u32 LOOPBACK_MTU = 3924;

char loopback_name[IFNAMSIZ] = "lo";

net_device_stats* loopback_get_stats(netdevice& device)
{
    return static_cast<net_device_stats*>(device.private_data);
}

int loopback_open(netdevice& device)
{
    device.flags |= IFF_LOOPBACK;
    return 0;
}

int loopback_transmit(skbuff& buffer, netdevice& device)
{
    skbuff* sent = &buffer;
    if (buffer.users == 1) {
        // Orphaned, so that the sender's sock is not charged while it waits in the backlog.
        if (buffer.destructor)
            buffer.destructor(buffer);
        buffer.destructor = nullptr;
        buffer.sock = nullptr;
    } else {
        sent = skb_clone(buffer, ALLOC_ATOMIC);
        kfree_skb(buffer);
        if (!sent)
            return 0;
    }

    u32 length = sent->len;
    sent->protocol = eth_type_trans(*sent, device);
    sent->dev = &device;
    sent->csum_state = checksum_state::unnecessary;
    netif_rx(*sent);

    net_device_stats& stats = *loopback_get_stats(device);
    ++stats.rx_packets;
    ++stats.tx_packets;
    stats.rx_bytes += length;
    stats.tx_bytes += length;
    return 0;
}

} // namespace

constinit netdevice loopback_dev = {
    .name = loopback_name,
    .next = &static_eth_devices[0],
    .init = loopback_init,
};

int loopback_init(netdevice& device)
{
    device.mtu = LOOPBACK_MTU;
    device.transmit = loopback_transmit;
    device.build_header = eth_build_header;
    device.header_cache_build = eth_header_cache_build;
    device.header_cache_update = eth_header_cache_set_dest;
    device.header_len = ETH_HLEN;
    device.addr_len = ETH_ALEN;
    device.type = ARPHRD_LOOPBACK;
    device.rebuild_header = eth_resolve_header;
    device.open = loopback_open;
    device.tx_busy = 0;
    device.tx_queue_len = 0;
    device.flags = IFF_LOOPBACK;

    auto* stats = kmalloc_new<net_device_stats>(ALLOC_KERNEL);
    if (!stats)
        return -ENOMEM;
    device.private_data = stats;
    device.get_stats = loopback_get_stats;
    return 0;
}
