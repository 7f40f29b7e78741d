// Destination entries: where a packet goes next, and how. A family's route extends the record.
//
// Buffers, socks and callers hold counted references; `refcount` changes with interrupts masked.
// The chains, the garbage list and the entry counts change with bottom halves held off. An entry
// that its family drops while still referenced waits on the garbage list, `obsolete` 2, until the
// collection timer finds it unused.
#pragma once

#include "cpu_board/interrupts.h"
#include "lib/byte_order.h"

struct dst_family_ops;
struct header_cache_entry;
struct neighbour;
struct netdevice;
struct skbuff;

// Values of `dst::obsolete`.
namespace dst_state {
constexpr s32 valid = 0;
constexpr s32 on_garbage_list = 2;
} // namespace dst_state

struct dst {
    dst* next = nullptr; // the family's hash chain while cached; then the garbage list
    s32 use_count = 0;   // lookups that returned it
    s32 refcount = 0;
    netdevice* dev = nullptr; // to send by
    s32 obsolete = dst_state::valid;
    u32 last_use = 0;  // tick
    u32 expires = 0;   // tick, or 0 for never
    u32 lock_mask = 0; // metrics that nothing may change by itself
    u32 pmtu = 0;
    u32 window = 0;    // clamp
    u32 rtt = 0;       // first estimate of the path's
    u32 rate_last = 0; // of ICMP errors: the tick of the last one
    u32 rate_tokens = 0;
    s32 error = 0;                         // to report for this destination, positive
    struct neighbour* neighbour = nullptr; // holding a reference
    header_cache_entry* hh = nullptr;      // holding a reference
    int (*input)(skbuff& buffer) = nullptr;
    int (*output)(skbuff& buffer) = nullptr;
    dst_family_ops* ops = nullptr;
};

// Bits of `dst::lock_mask`.
namespace dst_metric_lock {
constexpr u32 mtu = 0x4;
} // namespace dst_metric_lock

// One per family.
struct dst_family_ops {
    u16 family;
    be16 protocol;
    s32 gc_thresh; // entries above which `dst_alloc` calls `gc`
    int (*gc)();   // non-zero when no entry may be added
    dst* (*check)(dst& entry, u32 cookie);
    dst* (*reroute)(dst& entry, skbuff* buffer);
    void (*destroy)(dst& entry);
    dst* (*negative_advice)(dst& entry);
    void (*link_failure)(skbuff& buffer);
    s32 entries; // live ones of the family
};

inline void take_reference(dst& entry)
{
    brief_interrupt_guard masked;
    ++entry.refcount;
}

// The family frees the entry, never the last holder.
inline void drop_reference(dst& entry)
{
    brief_interrupt_guard masked;
    --entry.refcount;
}

// Live entries of all families.
extern s32 dst_total;

// A cleared entry of `size` bytes with no references, or null.
dst* dst_alloc(size_t size, dst_family_ops& ops);
// For an entry that is still referenced: it waits on the garbage list until it is not.
void __dst_free(dst& entry);
void dst_destroy(dst& entry);

// The family's way to let go of an entry it has taken out of its cache.
inline void dst_free(dst& entry)
{
    if (entry.refcount == 0 && entry.obsolete < dst_state::on_garbage_list)
        dst_destroy(entry);
    else
        __dst_free(entry);
}

// Both release the buffer: the routines of an entry that leads nowhere.
int dst_discard(skbuff& buffer);
int dst_blackhole(skbuff& buffer);

// Registers the handler that redirects dead entries when their device goes.
void dst_device_layer_setup();
