// The destination cache's common part: allocation, the garbage list of entries that their family
// dropped while they were still referenced, and its collection timer with a growing delay.
//
// The list changes with bottom halves held off; the counters with interrupts masked. The timer
// runs in the timer bottom half and so never meets the network bottom half.

#include "network/dst.h"

#include "abi/errno.h"
#include "core/bottom_half.h"
#include "core/notifier.h"
#include "core/timer.h"
#include "lib/string.h"
#include "memory/page_alloc.h"
#include "memory/slab.h"
#include "network/neighbour.h"
#include "network/netdevice.h"
#include "network/skb_routines.h"

namespace {

// Cache entries are allocated here, and those dropped while still referenced wait on
// `garbage_list` until their reference count is zero. A timer pass destroys the unreferenced ones
// and rearms itself, at growing intervals, while others remain. Entries on that list whose device
// goes away are switched to the loopback device and to handlers that free every packet, so
// remaining holders never reach the old device. Allocation and destruction keep the total and the
// family's count in step.
constexpr u32 GC_MIN = 1 * HZ;
constexpr u32 GC_INCREMENT = 5 * HZ;
constexpr u32 GC_MAX = 120 * HZ;

constinit dst* garbage_list;
constinit u32 gc_delay = GC_MIN;
// GC_MAX here also means that no pass is pending; being above GC_INCREMENT, it makes the next
// `__dst_free` start the timer.
constinit u32 gc_increment = GC_MAX;

void dst_run_gc(void*);

constinit timer_entry gc_timer = {.function = dst_run_gc};

void make_dead(dst& entry)
{
    entry.input = dst_discard;
    entry.output = dst_blackhole;
    entry.dev = &loopback_dev;
}

void dst_run_gc(void*)
{
    {
        bottom_half_guard held;
        for (dst** slot = &garbage_list; *slot;) {
            dst& entry = **slot;
            // A referenced entry is stepped over. After a removal `slot` stays where it is, as it
            // already leads to the successor.
            if (entry.refcount) {
                slot = &entry.next;
                continue;
            }
            *slot = entry.next;
            dst_destroy(entry);
        }
    }
    if (!garbage_list) {
        gc_increment = GC_MAX;
        return;
    }
    // With entries left over, the delays after the first second run 6, 16, 31, 51, 76 and 106
    // seconds, then stay at 120.
    gc_delay = std::min(gc_delay + gc_increment, GC_MAX);
    gc_increment += GC_INCREMENT;
    mod_timer(gc_timer, jiffies + gc_delay);
}

int dst_dev_event(notifier_entry&, int event, void* data)
{
    auto* device = static_cast<netdevice*>(data);
    if (event != netdev_event::down && event != netdev_event::unregistered)
        return 0;
    bottom_half_guard held;
    for (dst* entry = garbage_list; entry; entry = entry->next)
        if (entry->dev == device)
            make_dead(*entry);
    return 0;
}

constinit notifier_entry dst_notifier = {.call = dst_dev_event};

} // namespace

constinit s32 dst_total;

dst* dst_alloc(size_t size, dst_family_ops& ops)
{
    // A family above its threshold collects first, and a nonzero answer from its collector refuses
    // the new entry.
    if (ops.gc && ops.entries > ops.gc_thresh && ops.gc())
        return nullptr;
    void* memory = kmalloc(size, ALLOC_ATOMIC);
    if (!memory)
        return nullptr;
    memset(memory, 0, size);
    dst* entry = static_cast<dst*>(memory);
    entry->ops = &ops;
    entry->last_use = jiffies;
    // Until the family installs its own handlers, any packet sent through the entry is simply
    // freed.
    entry->input = dst_discard;
    entry->output = dst_blackhole;
    brief_interrupt_guard masked;
    ++dst_total;
    ++ops.entries;
    return entry;
}

void __dst_free(dst& entry)
{
    bottom_half_guard held;
    // Linking an entry a second time could close the list into a loop, so a repeated call does
    // nothing.
    if (entry.obsolete == dst_state::on_garbage_list)
        return;
    // The device's down event may have passed before this entry was listed, so the switch is made
    // here.
    if (!entry.dev || !entry.dev->is_up())
        make_dead(entry);
    entry.obsolete = dst_state::on_garbage_list;
    entry.next = garbage_list;
    garbage_list = &entry;
    // Once a pass has run, the increment is above 5 seconds and a new entry brings the delay back
    // to one second. Before that the timer is already due within the second and is left alone.
    if (gc_increment > GC_INCREMENT) {
        del_timer(gc_timer);
        gc_increment = GC_INCREMENT;
        gc_delay = GC_MIN;
        mod_timer(gc_timer, jiffies + GC_MIN);
    }
}

void dst_destroy(dst& entry)
{
    if (header_cache_entry* cache = entry.hh) {
        entry.hh = nullptr;
        hh_release(*cache);
    }
    if (neighbour* next_hop = entry.neighbour) {
        entry.neighbour = nullptr;
        neigh_release(*next_hop);
    }
    {
        brief_interrupt_guard masked;
        --entry.ops->entries;
    }
    // The family's hook still sees the whole entry, since the memory is freed last.
    if (entry.ops->destroy)
        entry.ops->destroy(entry);
    {
        brief_interrupt_guard masked;
        --dst_total;
    }
    kfree(&entry);
}

int dst_discard(skbuff& buffer)
{
    kfree_skb(buffer);
    return 0;
}

int dst_blackhole(skbuff& buffer)
{
    kfree_skb(buffer);
    return 0;
}

void dst_device_layer_setup()
{
    register_netdevice_notifier(dst_notifier);
}
