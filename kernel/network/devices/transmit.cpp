// Bringing devices up and down, and sending: through the device's queue discipline, or straight
// into the driver of a device that has no queue. Taps get a copy of everything sent.
//
// Runs in tasks and bottom halves; the driver's `transmit` is called with bottom halves held off.

#include "abi/errno.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "cpu_board/clock.h"
#include "devices.h"
#include "memory/page_alloc.h"
#include "network/netdevice.h"
#include "network/qdisc.h"
#include "network/skb_routines.h"
#include "network/utilities.h"

namespace {

// Straight into the driver of a device without a queue.
void transmit_directly(skbuff& buffer, netdevice& device)
{
    if (!device.is_up()) {
        kfree_skb(buffer);
        return;
    }
    if (netdev_nit)
        dev_queue_xmit_taps(buffer, device);
    if (device.xmit_owner == 0) {
        if (net_ratelimit())
            printk("<7>Dead loop on virtual device %s, fix it urgently!\n", device.name);
        kfree_skb(buffer);
        return;
    }
    int busy;
    {
        bottom_half_guard held;
        device.xmit_owner = 0;
        busy = device.transmit(buffer, device);
        device.xmit_owner = -1;
    }
    if (!busy)
        return;
    if (net_ratelimit())
        printk("<7>Virtual device %s asks to queue packet!\n", device.name);
    kfree_skb(buffer);
}

int default_rebuild_header(skbuff& buffer)
{
    printk("<7>%s: default_rebuild_header called -- BUG!\n",
           buffer.dev ? buffer.dev->name : "NULL!!!");
    kfree_skb(buffer);
    return 1;
}

} // namespace

int dev_open(netdevice& device)
{
    if (device.is_up())
        return 0;
    if (device.open)
        if (int error = device.open(device))
            return error;
    if (!device.rebuild_header)
        device.rebuild_header = default_rebuild_header;
    device.flags |= IFF_UP | IFF_RUNNING;
    dev_mc_upload(device);
    dev_activate(device);
    netdev_event_send(netdev_event::up, device);
    return 0;
}

int dev_close(netdevice& device)
{
    if (!device.is_up())
        return 0;
    dev_deactivate(device);
    dev_wait_for_readers();
    if (device.stop)
        device.stop(device);
    if (device.start)
        printk("dev_close: bug %s still running\n", device.name);
    dev_clear_backlog(device);
    device.flags &= ~(IFF_UP | IFF_RUNNING);
    netdev_event_send(netdev_event::down, device);
    return 0;
}

int dev_queue_xmit(skbuff& buffer)
{
    netdevice& device = *buffer.dev;
    {
        bottom_half_guard held;
        qdisc& discipline = *device.qdisc;
        if (discipline.enqueue) {
            discipline.enqueue(buffer, discipline);
            if (device.tx_busy || qdisc_restart(device) != 0)
                qdisc_wake(discipline);
            return 0;
        }
    }
    transmit_directly(buffer, device);
    return 0;
}

void dev_queue_xmit_taps(skbuff& buffer, netdevice& device)
{
    do_gettimeofday(buffer.stamp);
    for (pack_handler& tap : ptype_all) {
        if ((tap.dev && tap.dev != &device) || tap.data == buffer.sock)
            continue;
        skbuff* copy = skb_clone(buffer, ALLOC_ATOMIC);
        if (!copy)
            break;
        copy->mac.raw = copy->data;
        if (copy->network_header < copy->data || copy->network_header >= copy->tail) {
            if (net_ratelimit())
                printk("<7>protocol %04x is buggy, dev %s\n", copy->protocol.raw(), device.name);
            copy->network_header = copy->data;
            if (device.build_header)
                copy->network_header += device.header_len;
        }
        copy->transport_header = copy->network_header;
        copy->pkt_class = packet_class::outgoing;
        tap.func(*copy, device, tap);
    }
}

void dev_loopback_resend(skbuff& buffer)
{
    skbuff* copy = skb_clone(buffer, ALLOC_ATOMIC);
    if (!copy)
        return;
    copy->mac.raw = copy->data;
    if (copy->network_header >= copy->data && copy->network_header <= copy->tail)
        skb_pull(*copy, copy->network_header - copy->data);
    copy->pkt_class = packet_class::looped_back;
    copy->csum_state = checksum_state::unnecessary;
    if (!copy->dst)
        printk("<7>BUG: packet without dst looped back 1\n");
    netif_rx(*copy);
}
