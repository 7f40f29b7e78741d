// Neighbour tables: what the link layer needs to reach a next hop on a device, how fresh that
// knowledge is, and the link headers cached for destinations. ARP's table is the only one.
//
// Tables, chains and entry states change with bottom halves held off; reference counts and the
// queues of waiting packets with interrupts masked. An entry whose `table` is null is dead: it
// is freed at its last reference.
#pragma once

#include "core/timer.h"
#include "lib/byte_order.h"
#include "lib/list.h"
#include "memory/slab.h"
#include "network/skbuff.h"

struct neigh_sysctl_table;
struct neigh_table;
struct neighbour;
struct netdevice;

// Bits of `neighbour::state`, one at a time.
namespace neighbour_state {
constexpr u8 none = 0;
constexpr u8 incomplete = 0x01;
constexpr u8 reachable = 0x02;
constexpr u8 stale = 0x04;
constexpr u8 delay = 0x08;
constexpr u8 probe = 0x10;
constexpr u8 failed = 0x20;
constexpr u8 noarp = 0x40;
constexpr u8 permanent = 0x80;

constexpr u8 in_timer = incomplete | delay | probe; // the entry's timer runs
constexpr u8 valid = 0xff & ~(incomplete | failed); // the link address is usable
constexpr u8 connected = reachable | noarp | permanent;
} // namespace neighbour_state
static_assert(neighbour_state::in_timer == 0x19 && neighbour_state::valid == 0xde &&
              neighbour_state::connected == 0xc2);

// The tunables of a table, or of one device in it. Times are in ticks.
struct neigh_parms {
    neigh_parms* next = nullptr; // after the table's own set
    int (*setup)(neighbour& entry) = nullptr;
    neigh_table* table = nullptr;
    s32 entries = 0;
    void* private_data = nullptr;
    neigh_sysctl_table* sysctl_dir = nullptr; // its registered directory, or null
    s32 base_reachable_time = 0;
    s32 retrans_time = 0;
    s32 gc_stale_time = 0;
    s32 reachable_time = 0; // drawn at random around the base
    s32 delay_first_probe_time = 0;
    s32 unres_qlen = 0;
    s32 ucast_solicit = 0;
    s32 app_solicit = 0;
    s32 mcast_solicit = 0;
    s32 anycast_delay = 0;
    s32 proxy_delay = 0;
    s32 proxy_qlen = 0;
    s32 locktime = 0;
};

struct header_cache_entry;

// How a family's entries solicit, report and send.
struct neighbour_ops {
    s32 family;
    void (*destructor)(neighbour& entry);
    void (*solicit)(neighbour& entry, skbuff* buffer);
    void (*error_report)(neighbour& entry, skbuff& buffer);
    int (*output)(skbuff& buffer); // while not connected
    int (*connected_output)(skbuff& buffer);
    int (*hh_output)(skbuff& buffer);  // by cached headers while connected
    int (*queue_xmit)(skbuff& buffer); // a finished frame to the device layer
};

constexpr size_t NEIGHBOUR_LINK_ADDRESS = 8;
constexpr size_t HEADER_CACHE_BYTES = 16;

// A link header made once for a destination. A header shorter than the room ends at its end.
struct header_cache_entry {
    chain_link link = {}; // on its neighbour
    s32 refcount = 0;
    be16 type; // the link level's protocol
    u32 header_len = 0;
    int (*output)(skbuff& buffer) = nullptr;
    alignas(u32) u8 data[HEADER_CACHE_BYTES] = {};
};

// Of `entry_size` bytes: these fields, then the key of `key_len` bytes.
struct neighbour {
    chain_link link = {};         // in its hash bucket
    neigh_table* table = nullptr; // null once dead
    neigh_parms* parms = nullptr;
    netdevice* dev = nullptr;
    u32 last_used = 0; // ticks
    u32 confirmed = 0;
    u32 updated = 0;
    u8 state = neighbour_state::none;
    u8 type = 0; // the family's class of address of the key
    s32 probes = 0;
    u8 link_addr[NEIGHBOUR_LINK_ADDRESS] = {};
    chain<header_cache_entry, &header_cache_entry::link> hh;
    s32 refcount = 0;
    int (*output)(skbuff& buffer) = nullptr;
    skbuff_queue unres_queue; // waiting for the link address
    timer_entry timer;
    const neighbour_ops* ops = nullptr;
    alignas(u32) u8 key[];
};

// An address that the host answers for on a device, or on all when `dev` is null.
struct proxy_neigh_entry {
    chain_link link = {};
    netdevice* dev = nullptr;
    alignas(u32) u8 key[];
};

constexpr unsigned NEIGH_HASH_BUCKETS = 32;
constexpr unsigned PROXY_HASH_BUCKETS = 16;

struct neigh_statistics {
    u32 allocs = 0;
    u32 res_failed = 0;
};

struct neigh_table {
    neigh_table* next = nullptr; // on `neigh_tables`
    s32 family = 0;
    s32 entry_size = 0; // of a `neighbour` with its key
    s32 key_len = 0;
    int (*constructor)(neighbour& entry) = nullptr;
    int (*proxy_constructor)(proxy_neigh_entry& entry) = nullptr;
    void (*proxy_destructor)(proxy_neigh_entry& entry) = nullptr;
    void (*proxy_redo)(skbuff& buffer) = nullptr;
    neigh_parms parms; // the table's own set
    // Right after `parms`, as the sysctl directory of the table expects.
    s32 gc_interval = 0;
    s32 gc_thresh1 = 0;
    s32 gc_thresh2 = 0;
    s32 gc_thresh3 = 0;
    u32 last_flush = 0;
    timer_entry gc_timer;
    timer_entry proxy_timer;
    skbuff_queue proxy_queue;
    s32 entries = 0;
    u32 last_rand = 0;
    neigh_statistics stats;
    chain<neighbour, &neighbour::link> hash_buckets[NEIGH_HASH_BUCKETS];
    chain<proxy_neigh_entry, &proxy_neigh_entry::link> proxy_buckets[PROXY_HASH_BUCKETS];
};
static_assert(offsetof(neigh_table, gc_interval) ==
              offsetof(neigh_table, parms) + sizeof(neigh_parms));

extern neigh_table* neigh_tables;

void neigh_table_init(neigh_table& table);
void neigh_table_clear(neigh_table& table);

// Each with a reference, or null.
neighbour* neigh_find(neigh_table& table, const void* key, netdevice& device);
neighbour* neigh_find_or_create(neigh_table& table, const void* key, netdevice& device);

// 0, or -1 when the entry may not change so, or -EINVAL without an address it needs.
int neigh_update(neighbour& entry, const u8* address, u8 state, bool override, bool from_protocol);
neighbour* neigh_event_ns(neigh_table& table, const u8* address, const void* key,
                          netdevice& device);

// 0 to send now; 1 when the buffer was queued or dropped.
int __neigh_event_send(neighbour& entry, skbuff* buffer);

inline int neigh_event_send(neighbour& entry, skbuff* buffer)
{
    entry.last_used = jiffies;
    if (entry.state &
        (neighbour_state::connected | neighbour_state::delay | neighbour_state::probe))
        return 0;
    return __neigh_event_send(entry, buffer);
}

int neigh_resolve_output(skbuff& buffer);
int neigh_connected_output(skbuff& buffer);
int neigh_legacy_output(skbuff& buffer);
int neigh_discard_output(skbuff& buffer);

void neigh_destroy(neighbour& entry);

inline void neigh_hold(neighbour& entry)
{
    brief_interrupt_guard masked;
    ++entry.refcount;
}

// A dead entry goes with its last reference.
inline void neigh_release(neighbour& entry)
{
    bool last;
    {
        brief_interrupt_guard masked;
        last = --entry.refcount == 0;
    }
    if (last && !entry.table)
        neigh_destroy(entry);
}

inline void hh_release(header_cache_entry& cache)
{
    bool last;
    {
        brief_interrupt_guard masked;
        last = --cache.refcount == 0;
    }
    if (last)
        kfree(&cache);
}

int neigh_ifdown(neigh_table& table, netdevice* device);

proxy_neigh_entry* pneigh_lookup(neigh_table& table, const void* key, netdevice* device,
                                 bool create);
int pneigh_remove(neigh_table& table, const void* key, netdevice* device);
void pneigh_enqueue(neigh_table& table, neigh_parms& parms, skbuff& buffer);

neigh_parms* neigh_parms_alloc(netdevice& device, neigh_table& table);
void neigh_parms_release(neigh_table& table, neigh_parms& parms);
s32 neigh_rand_reach_time(s32 base);

// Under net/<protocol>/neigh/<device name or "default">. 0, or -ENOBUFS.
int neigh_sysctl_register(netdevice* device, neigh_parms& parms, int protocol_number,
                          int neigh_number, const char* protocol_name);
void neigh_sysctl_release(neigh_parms& parms);
