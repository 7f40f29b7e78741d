// Queue disciplines: how a device's outgoing packets wait for its transmitter.
//
// Every discipline operation runs with bottom halves held off: from `dev_queue_xmit`, the network
// bottom half or the watchdog timer. A discipline with packets that could not leave at once waits
// on the run list `qdisc_head`, which the network bottom half drains.
#pragma once

#include "lib/list.h"
#include "lib/types.h"
#include "network/skbuff.h"

struct netdevice;
struct qdisc;

constexpr size_t QDISC_NAME = 16;

struct qdisc_ops {
    qdisc_ops* next;
    const void* class_ops; // none here
    char id[QDISC_NAME];
    u32 priv_size;
    int (*enqueue)(skbuff& buffer, qdisc& discipline); // 1 queued, 0 dropped
    skbuff* (*dequeue)(qdisc& discipline);
    int (*requeue)(skbuff& buffer, qdisc& discipline);
    int (*drop)(qdisc& discipline);
    int (*init)(qdisc& discipline, const void* options);
    void (*reset)(qdisc& discipline);
    void (*destroy)(qdisc& discipline);
    int (*dump)(qdisc& discipline, skbuff& buffer);
};

// Bits of `qdisc::flags`.
namespace qdisc_flag {
constexpr u32 builtin = 1; // never freed
} // namespace qdisc_flag

struct qdisc_stats {
    u64 bytes;
    u32 packets;
    u32 drops;
    u32 overlimits;
    u32 qlen;
    u32 backlog;
    u32 bps;
    u32 pps;
};

struct qdisc {
    list_link run_link = {}; // on `qdisc_head`; unlinked when not on it
    int (*enqueue)(skbuff& buffer, qdisc& discipline) = nullptr; // null: the device has no queue
    skbuff* (*dequeue)(qdisc& discipline) = nullptr;
    u32 flags = 0;
    const qdisc_ops* ops = nullptr;
    qdisc* next = nullptr;
    u32 handle = 0;
    s32 refcount = 0;
    skbuff_queue queue; // its `qlen` counts every packet of the discipline
    netdevice* dev = nullptr;
    qdisc_stats stats = {};
    void* stats_lock = nullptr;
    u32 tx_timeout = 0; // ticks
    u32 tx_last = 0;    // tick of the last transmission that the driver took

    template <typename T>
    T& private_area()
    {
        return *reinterpret_cast<T*>(this + 1);
    }
};

using qdisc_run_list = list<qdisc, &qdisc::run_link>;

extern qdisc noop_qdisc;
extern qdisc_run_list qdisc_head;

// -1 after an attempt to send, else the packets that the discipline holds.
int qdisc_restart(netdevice& device);
void qdisc_run_queues();
qdisc* qdisc_create_dflt(netdevice& device, const qdisc_ops& ops);
void qdisc_reset(qdisc& discipline);
void qdisc_destroy(qdisc& discipline);

void dev_init_scheduler(netdevice& device);
void dev_activate(netdevice& device);
void dev_deactivate(netdevice& device);
void dev_shutdown(netdevice& device);

// Puts a discipline on the run list unless it is on it.
inline void qdisc_wake(qdisc& discipline)
{
    if (!discipline.run_link.linked())
        qdisc_head.push_back(discipline);
}
