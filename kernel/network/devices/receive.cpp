// The handlers of received packets, and the single receive backlog between the drivers'
// interrupts and the network bottom half, which hands each buffer to its handlers.
//
// Drivers call `netif_rx` in interrupts: the backlog and its counters change with interrupts
// masked. The handler lists change with bottom halves held off.

#include "abi/errno.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/timer.h"
#include "cpu_board/clock.h"
#include "devices.h"
#include "memory/page_alloc.h"
#include "network/netdevice.h"
#include "network/qdisc.h"
#include "network/skb_routines.h"

namespace {

constexpr u32 BOTTOM_HALF_TICKS = 1; // of work, before it lets others run

constinit skbuff_queue backlog;
constinit bool netdev_dropping;

pack_handler_chain& bucket_of(be16 type)
{
    return ptype_base[type.host() & (PACK_HANDLER_BUCKETS - 1)];
}

pack_handler_chain& chain_of(const pack_handler& handler)
{
    return handler.type.host() == ETH_P_ALL ? ptype_all : bucket_of(handler.type);
}

void drop_received(skbuff& buffer)
{
    {
        brief_interrupt_guard masked;
        ++netdev_rx_dropped;
    }
    kfree_skb(buffer);
}

// Every handler that matches but the last gets a clone; the last gets the buffer.
void deliver(skbuff& buffer)
{
    netdevice& device = *buffer.dev;
    pack_handler* last = nullptr;
    auto offer = [&](pack_handler& handler) {
        if (handler.dev && handler.dev != &device)
            return;
        if (last)
            if (skbuff* copy = skb_clone(buffer, ALLOC_ATOMIC))
                last->func(*copy, device, *last);
        last = &handler;
    };
    for (pack_handler& tap : ptype_all)
        offer(tap);
    for (pack_handler& handler : bucket_of(buffer.protocol))
        if (handler.type == buffer.protocol)
            offer(handler);
    if (last)
        last->func(buffer, device, *last);
    else
        kfree_skb(buffer);
}

} // namespace

constinit netdevice* dev_base = &loopback_dev;
constinit pack_handler_chain ptype_all;
constinit pack_handler_chain ptype_base[PACK_HANDLER_BUCKETS];
constinit int netdev_nit;
constinit int netdev_max_backlog = 300;
constinit u32 netdev_rx_dropped;

void dev_add_pack(pack_handler& handler)
{
    bottom_half_guard held;
    if (handler.type.host() == ETH_P_ALL)
        ++netdev_nit;
    chain_of(handler).push_front(handler);
}

void dev_remove_pack(pack_handler& handler)
{
    bottom_half_guard held;
    for (pack_handler& each : chain_of(handler)) {
        if (&each == &handler) {
            if (handler.type.host() == ETH_P_ALL)
                --netdev_nit;
            handler.link.unlink();
            return;
        }
    }
    printk("<4>dev_remove_pack: %p not found.\n", static_cast<void*>(&handler));
}

void netif_rx(skbuff& buffer)
{
    if (buffer.stamp.seconds == 0)
        do_gettimeofday(buffer.stamp);

    {
        interrupt_guard masked;
        bool accept = true;
        if (skb_queue_len(backlog) > static_cast<u32>(netdev_max_backlog)) {
            netdev_dropping = true;
            accept = false;
        } else if (backlog.empty()) {
            netdev_dropping = false;
        } else if (netdev_dropping) {
            accept = false;
        }
        if (accept) {
            __skb_queue_tail(backlog, buffer);
            bh_raise_masked(bottom_half::network);
            return;
        }
    }
    drop_received(buffer);
}

void net_receive_bh()
{
    u32 started = jiffies;
    if (!qdisc_head.empty())
        qdisc_run_queues();

    while (!backlog.empty()) {
        if (jiffies - started > BOTTOM_HALF_TICKS) {
            bh_raise(bottom_half::network);
            return;
        }
        skbuff* buffer = skb_dequeue(backlog);
        if (!buffer)
            break;
        buffer->transport_header = buffer->data;
        buffer->network_header = buffer->data;
        if (buffer->mac.raw < buffer->head || buffer->mac.raw > buffer->data) {
            printk("<2>%s: wrong mac.raw ptr, proto=%04x\n", buffer->dev->name,
                   buffer->protocol.raw());
            kfree_skb(*buffer);
            continue;
        }
        deliver(*buffer);
    }

    if (!qdisc_head.empty())
        qdisc_run_queues();
    netdev_dropping = false;
}

void clear_receive_backlog()
{
    skb_queue_head_init(backlog);
}

void dev_clear_backlog(netdevice& device)
{
    {
        bottom_half_guard held;
        for (skbuff& buffer : backlog.buffers.removable()) {
            if (buffer.dev != &device)
                continue;
            skb_unlink(buffer);
            kfree_skb(buffer);
        }
    }
    netdev_dropping = false;
}
