// Brings eth0 of the test network up and fills its queue while the card is still sending the first
// frame: 101 frames of priority 0 wait, the next is dropped, and one of priority 6 overtakes them
// all. Then it joins a multicast group. Needs the module "test_net"; the peer reads what left.

#include "core/bottom_half.h"
#include "core/module.h"
#include "core/scheduler.h"
#include "lib/string.h"
#include "memory/page_alloc.h"
#include "network/ethernet.h"
#include "network/netdevice.h"
#include "network/qdisc.h"
#include "network/skb_routines.h"
#include "network/utilities.h"
#include "support/check.h"

namespace {

constexpr u16 EXPERIMENTAL_TYPE = 0x88b5;
constexpr u32 FRAME_PAYLOAD = 50;
constexpr u32 QUEUE_LENGTH = 100;
constexpr u32 URGENT_PRIORITY = 6;
constexpr u8 PEER[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x09};
constexpr u8 GROUP[ETH_ALEN] = {0x01, 0, 0x5e, 0, 0, 0x01};

// The payload starts with the frame's number; the urgent one is numbered 0xff.
skbuff* numbered_frame(netdevice& device, u8 number, u32 priority)
{
    skbuff* buffer = alloc_skb(ETH_HLEN + FRAME_PAYLOAD, ALLOC_ATOMIC);
    if (!buffer)
        return nullptr;
    skb_reserve(*buffer, ETH_HLEN);
    memset(skb_put(*buffer, FRAME_PAYLOAD), number, FRAME_PAYLOAD);
    eth_build_header(*buffer, device, EXPERIMENTAL_TYPE, PEER, nullptr, FRAME_PAYLOAD);
    buffer->dev = &device;
    buffer->priority = priority;
    return buffer;
}

} // namespace

int init_module()
{
    netdevice* device = dev_get("eth0");
    if (!CHECK(device))
        return -ENODEV;
    rtnl_lock();
    int error = dev_change_flags(*device, device->flags | IFF_UP);
    rtnl_unlock();
    if (!CHECK_EQ(error, 0))
        return error;
    CHECK_EQ(device->tx_queue_len, QUEUE_LENGTH);
    qdisc& discipline = *device->qdisc;
    u32 drops = discipline.stats.drops;

    // Until the card says it sent the first frame, nothing more leaves.
    {
        interrupt_guard masked;
        for (u32 number = 0; number < QUEUE_LENGTH + 3; ++number)
            if (skbuff* buffer = numbered_frame(*device, static_cast<u8>(number), 0))
                dev_queue_xmit(*buffer);
        if (skbuff* urgent = numbered_frame(*device, 0xff, URGENT_PRIORITY))
            dev_queue_xmit(*urgent);
        CHECK_EQ(discipline.stats.drops - drops, 1U);
        CHECK_EQ(discipline.queue.qlen, static_cast<s32>(QUEUE_LENGTH + 2));
    }
    sleep_ticks(HZ / 10);
    CHECK_EQ(discipline.queue.qlen, 0);

    // The peer's multicast frames to this group are let in from now on.
    CHECK_EQ(dev_mc_add(*device, GROUP, ETH_ALEN, false), 0);
    return 0;
}
