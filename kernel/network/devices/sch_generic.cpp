// The built-in queue disciplines "noop", "noqueue" and "pfifo_fast", the run list that the network
// bottom half drains, and the watchdog that retries a transmitter which stays busy.
//
// Everything here runs with bottom halves held off; buffers are freed with interrupts masked.

#include "network/qdisc.h"

#include "abi/errno.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/timer.h"
#include "lib/string.h"
#include "memory/page_alloc.h"
#include "memory/slab.h"
#include "network/netdevice.h"
#include "network/skb_routines.h"
#include "network/utilities.h"

#include <array>

namespace {

constexpr u32 WATCHDOG_PERIOD = 5 * HZ;
constexpr unsigned PFIFO_BANDS = 3;
constexpr u32 PRIORITY_MASK = 15;

// Band 0 leaves first.
constexpr std::array<u8, PRIORITY_MASK + 1> prio2band = {1, 2, 2, 2, 1, 2, 0, 0,
                                                         1, 1, 1, 1, 1, 1, 1, 1};

int noop_enqueue(skbuff& buffer, qdisc&)
{
    kfree_skb(buffer);
    return 0;
}

skbuff* noop_dequeue(qdisc&)
{
    return nullptr;
}

int noop_requeue(skbuff& buffer, qdisc& discipline)
{
    if (net_ratelimit())
        printk("<7>%s deferred output. It is buggy.\n",
               discipline.dev ? discipline.dev->name : "noop");
    kfree_skb(buffer);
    return 0;
}

constinit const qdisc_ops noop_qdisc_ops = {
    .id = "noop",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .requeue = noop_requeue,
};

constinit const qdisc_ops noqueue_qdisc_ops = {
    .id = "noqueue",
    .dequeue = noop_dequeue,
    .requeue = noop_requeue,
};

constinit qdisc noqueue_qdisc = {
    .dequeue = noop_dequeue,
    .flags = qdisc_flag::builtin,
    .ops = &noqueue_qdisc_ops,
};

struct pfifo_bands {
    skbuff_queue band[PFIFO_BANDS];
};

skbuff_queue& band_of(qdisc& discipline, const skbuff& buffer)
{
    return discipline.private_area<pfifo_bands>().band[prio2band[buffer.priority & PRIORITY_MASK]];
}

int pfifo_fast_enqueue(skbuff& buffer, qdisc& discipline)
{
    skbuff_queue& band = band_of(discipline, buffer);
    if (static_cast<u32>(skb_queue_len(band)) > discipline.dev->tx_queue_len) {
        ++discipline.stats.drops;
        kfree_skb(buffer);
        return 0;
    }
    skb_queue_tail(band, buffer);
    ++discipline.queue.qlen;
    return 1;
}

skbuff* pfifo_fast_dequeue(qdisc& discipline)
{
    for (skbuff_queue& band : discipline.private_area<pfifo_bands>().band) {
        if (skbuff* buffer = skb_dequeue(band)) {
            --discipline.queue.qlen;
            return buffer;
        }
    }
    return nullptr;
}

int pfifo_fast_requeue(skbuff& buffer, qdisc& discipline)
{
    skb_queue_head(band_of(discipline, buffer), buffer);
    ++discipline.queue.qlen;
    return 1;
}

void pfifo_fast_reset(qdisc& discipline)
{
    for (skbuff_queue& band : discipline.private_area<pfifo_bands>().band)
        skb_queue_purge(band);
    discipline.queue.qlen = 0;
}

int pfifo_fast_init(qdisc& discipline, const void*)
{
    for (skbuff_queue& band : discipline.private_area<pfifo_bands>().band)
        skb_queue_head_init(band);
    return 0;
}

constinit const qdisc_ops pfifo_fast_ops = {
    .id = "pfifo_fast",
    .priv_size = sizeof(pfifo_bands),
    .enqueue = pfifo_fast_enqueue,
    .dequeue = pfifo_fast_dequeue,
    .requeue = pfifo_fast_requeue,
    .init = pfifo_fast_init,
    .reset = pfifo_fast_reset,
};

void watchdog(void*);

constinit timer_entry watchdog_timer = {.function = watchdog};

// Forces a transmission on a device whose driver has been busy too long, and keeps every active
// discipline on the run list, so that the bottom half keeps trying.
void watchdog(void*)
{
    qdisc_run_list pending;
    pending.take_all(qdisc_head);
    while (qdisc* discipline = pending.pop_front()) {
        netdevice* device = discipline->dev;
        if (!device)
            continue;
        qdisc& active = *device->qdisc;
        if (device->tx_busy && jiffies - active.tx_last > active.tx_timeout)
            qdisc_restart(*device);
        if (active.dev)
            qdisc_wake(active);
    }
    mod_timer(watchdog_timer, jiffies + WATCHDOG_PERIOD);
}

} // namespace

constinit qdisc noop_qdisc = {
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .flags = qdisc_flag::builtin,
    .ops = &noop_qdisc_ops,
};

constinit qdisc_run_list qdisc_head;

int qdisc_restart(netdevice& device)
{
    qdisc& discipline = *device.qdisc;
    skbuff* buffer = discipline.dequeue(discipline);
    if (!buffer)
        return discipline.queue.qlen;

    if (netdev_nit)
        dev_queue_xmit_taps(*buffer, device);
    device.xmit_owner = 0;
    int busy = device.transmit(*buffer, device);
    device.xmit_owner = -1;
    if (!busy)
        discipline.tx_last = jiffies;
    else
        discipline.ops->requeue(*buffer, discipline);
    return -1;
}

void qdisc_run_queues()
{
    qdisc_run_list pending;
    pending.take_all(qdisc_head);
    while (qdisc* discipline = pending.pop_front()) {
        netdevice* device = discipline->dev;
        int result = 0;
        if (device && !device->tx_busy) {
            do
                result = qdisc_restart(*device);
            while (result < 0 && !device->tx_busy);
        } else {
            result = -1;
        }
        if (result != 0 && device)
            qdisc_wake(*discipline);
    }
}

qdisc* qdisc_create_dflt(netdevice& device, const qdisc_ops& ops)
{
    size_t size = sizeof(qdisc) + ops.priv_size;
    void* memory = kmalloc(size, ALLOC_KERNEL);
    if (!memory)
        return nullptr;
    memset(memory, 0, size);
    qdisc* discipline = construct_in<qdisc>(memory);
    skb_queue_head_init(discipline->queue);
    discipline->ops = &ops;
    discipline->enqueue = ops.enqueue;
    discipline->dequeue = ops.dequeue;
    discipline->dev = &device;
    discipline->refcount = 1;
    if (ops.init && ops.init(*discipline, nullptr)) {
        kfree(discipline);
        return nullptr;
    }
    return discipline;
}

void qdisc_reset(qdisc& discipline)
{
    if (discipline.ops->reset)
        discipline.ops->reset(discipline);
}

void qdisc_destroy(qdisc& discipline)
{
    if (--discipline.refcount)
        return;
    qdisc_reset(discipline);
    if (discipline.ops->destroy)
        discipline.ops->destroy(discipline);
    if (!(discipline.flags & qdisc_flag::builtin))
        kfree(&discipline);
}

void dev_init_scheduler(netdevice& device)
{
    device.qdisc = &noop_qdisc;
    device.qdisc_sleeping = &noop_qdisc;
    device.qdisc_list = nullptr;
}

void dev_activate(netdevice& device)
{
    if (device.qdisc_sleeping == &noop_qdisc) {
        if (device.tx_queue_len) {
            qdisc* discipline = qdisc_create_dflt(device, pfifo_fast_ops);
            if (!discipline) {
                printk("<6>%s: activation failed\n", device.name);
                return;
            }
            device.qdisc_sleeping = discipline;
        } else {
            device.qdisc_sleeping = &noqueue_qdisc;
        }
    }

    bottom_half_guard held;
    qdisc& discipline = *device.qdisc_sleeping;
    device.qdisc = &discipline;
    if (&discipline == &noqueue_qdisc)
        return;
    discipline.tx_timeout = WATCHDOG_PERIOD;
    discipline.tx_last = jiffies - WATCHDOG_PERIOD;
    if (!watchdog_timer.pending())
        mod_timer(watchdog_timer, jiffies + WATCHDOG_PERIOD);
}

void dev_deactivate(netdevice& device)
{
    bottom_half_guard held;
    qdisc& previous = *device.qdisc;
    device.qdisc = &noop_qdisc;
    qdisc_reset(previous);
    previous.run_link.unlink_if_linked();
}

void dev_shutdown(netdevice& device)
{
    bottom_half_guard held;
    qdisc& sleeping = *device.qdisc_sleeping;
    device.qdisc = &noop_qdisc;
    device.qdisc_sleeping = &noop_qdisc;
    qdisc_destroy(sleeping);
    if (device.qdisc_list)
        printk("Assertion (dev->qdisc_list == NULL) failed at %s(%d):dev_shutdown\n", __FILE__,
               __LINE__);
    device.qdisc_list = nullptr;
}
