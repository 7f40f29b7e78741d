// Neighbour tables: next-hop addresses on a device mapped to link addresses, with the
// reachability state machine, its timers and probes, the packets that wait for resolution, the
// link headers cached for destinations, and collection. Proxy entries have a file of their own.
//
// Tables, chains and states change with bottom halves held off; counts and queues with
// interrupts masked. Solicitations and queued transmissions run with bottom halves enabled.

#include "abi/errno.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/timer.h"
#include "cpu_board/clock.h"
#include "lib/string.h"
#include "memory/page_alloc.h"
#include "memory/slab.h"
#include "neighbour_internal.h"
#include "network/dst.h"
#include "network/netdevice.h"
#include "network/skb_routines.h"
#include "network/utilities.h"

namespace {

// Keeps next hops in hashed, reference-counted entries whose state decides whether a packet is
// sent at once, waits or is refused. Packets enter through `neigh_resolve_output`, which asks
// `__neigh_event_send` whether the address is usable; `neigh_update` brings in answers and
// releases what waited. Going into or out of a connected state also switches the output pointers
// of the entry and its cached headers, so these must change together. A pending entry timer owns a
// reference, and an entry is freed only when it is out of its table and unreferenced. Two
// collectors remove idle entries, and `neigh_ifdown` detaches those still in use.
constexpr u32 FORCED_GC_SPACING = 5 * HZ;
constexpr u32 REACHABLE_REDRAW = 300 * HZ;
constexpr u32 FIRST_REDRAW_FACTOR = 20;

constinit s32 neigh_global_entries;

using neighbour_chain = chain<neighbour, &neighbour::link>;

// The device index is part of the hash, so a lookup has to name the same device as the insertion.
// The mask needs a power of two: with 32 buckets, h = 0x29 and index 2 would give 0x29 ^ 0x05 ^
// 0x02 = 0x2e, masked to bucket 14.
neighbour_chain& bucket_of(neigh_table& table, const void* key, const netdevice& device)
{
    u32 h = neigh_key_hash(table, key);
    return table.hash_buckets[(h ^ (h >> 3) ^ device.ifindex) & (NEIGH_HASH_BUCKETS - 1)];
}

// A cached header left out here would keep sending on its old path without the entry's state being
// looked at.
void slow_output(neighbour& entry)
{
    entry.output = entry.ops->output;
    for (header_cache_entry& cache : entry.hh)
        cache.output = entry.ops->output;
}

void fast_output(neighbour& entry)
{
    entry.output = entry.ops->connected_output;
    for (header_cache_entry& cache : entry.hh)
        cache.output = entry.ops->hh_output;
}

// The pending timer owns the reference taken here; `neigh_entry_timer` or `stop_timer` gives it
// back. No timer may be pending already: `mod_timer` would merely move it, and the second
// reference would never be released.
void add_timer_in(neighbour& entry, s32 ticks)
{
    neigh_hold(entry);
    mod_timer(entry.timer, jiffies + at_least_one(ticks));
}

// Only a timer that was still pending has a reference to give back. It may be the last one, which
// is why `neigh_ifdown` takes another around the call.
void stop_timer(neighbour& entry)
{
    if (del_timer(entry.timer))
        neigh_release(entry);
}

void neigh_entry_timer(void* data);

// Kept out of line: the queue routines are inline, and the table purges in several places.
[[gnu::noinline]] void purge(skbuff_queue& queue)
{
    skb_queue_purge(queue);
}

// Takes the entry out of its table; bottom halves are held off.
void unhash(neigh_table& table, neighbour& entry)
{
    entry.link.unlink();
    // A null table marks the entry as removed: `neigh_destroy` insists on it, and
    // `__neigh_event_send` starts no resolution without a table.
    entry.table = nullptr;
    --table.entries;
}

// Removes unreferenced entries that do not hold knowledge worth keeping. Whether any went.
bool neigh_forced_collect(neigh_table& table)
{
    bool freed = false;
    u32 now = jiffies;
    for (neighbour_chain& bucket : table.hash_buckets) {
        bottom_half_guard held;
        for (neighbour& entry : bucket.removable()) {
            if (entry.refcount || (entry.state & neighbour_state::permanent))
                continue;
            // An unanswered entry used within the last `retrans_time` ticks is spared, as its
            // resolution is still under way.
            if ((entry.state & neighbour_state::incomplete) &&
                now - entry.last_used < static_cast<u32>(entry.parms->retrans_time))
                continue;
            unhash(table, entry);
            neigh_destroy(entry);
            freed = true;
        }
    }
    table.last_flush = now;
    return freed;
}

// Above `gc_thresh3` a collection must free something or the allocation fails; above `gc_thresh2`
// one is tried when the last is over five seconds old, whatever it yields. With thresholds of 512
// and 1024, 600 entries bring an occasional sweep, and 1025 with nothing to free give null. The
// result is in no table yet, so a caller that gives up passes it to `neigh_destroy`.
neighbour* neigh_alloc_entry(neigh_table& table)
{
    if (table.entries > table.gc_thresh3 ||
        (table.entries > table.gc_thresh2 && jiffies - table.last_flush > FORCED_GC_SPACING)) {
        if (!neigh_forced_collect(table) && table.entries > table.gc_thresh3)
            return nullptr;
    }
    void* memory = kmalloc(table.entry_size, ALLOC_ATOMIC);
    if (!memory)
        return nullptr;
    memset(memory, 0, table.entry_size);
    auto* entry = construct_in<neighbour>(memory);
    skb_queue_head_init(entry->unres_queue);
    entry->output = neigh_discard_output;
    entry->parms = &table.parms;
    entry->last_used = entry->updated = jiffies;
    entry->timer.data = entry;
    entry->timer.function = neigh_entry_timer;
    ++table.stats.allocs;
    brief_interrupt_guard masked;
    ++neigh_global_entries;
    return entry;
}

// Reachable while confirmed recently; stale once not. Entries set by hand are left as they are.
void neigh_refresh_state(neighbour& entry)
{
    if (entry.state & (neighbour_state::noarp | neighbour_state::permanent))
        return;
    // Unsigned subtraction keeps the age right when `jiffies` wraps: confirmed at 4294967290 and
    // read at 10, the age is 16 ticks.
    bool recent = jiffies - entry.confirmed < static_cast<u32>(entry.parms->reachable_time);
    if (entry.state & neighbour_state::reachable) {
        if (!recent) {
            entry.state = neighbour_state::stale;
            slow_output(entry);
        }
    } else if ((entry.state & neighbour_state::valid) && recent) {
        stop_timer(entry);
        entry.state = neighbour_state::reachable;
        fast_output(entry);
    }
}

void solicit(neighbour& entry, skbuff* buffer)
{
    entry.ops->solicit(entry, buffer);
    ++entry.probes;
}

// Runs on the reference that `add_timer_in` took, and each way out gives it back. A recent
// confirmation ends the wait as reachable; otherwise an elapsed delay turns into probing, which
// goes on until the allowance is spent.
void neigh_entry_timer(void* data)
{
    neighbour& entry = *static_cast<neighbour*>(data);
    u8 state = entry.state;

    if (!(state & neighbour_state::in_timer)) {
        printk("neigh: timer & !nud_in_timer\n");
        neigh_release(entry);
        return;
    }
    if ((state & neighbour_state::valid) &&
        jiffies - entry.confirmed < static_cast<u32>(entry.parms->reachable_time)) {
        entry.state = neighbour_state::reachable;
        fast_output(entry);
        neigh_release(entry);
        return;
    }
    if (state == neighbour_state::delay) {
        entry.state = neighbour_state::probe;
        entry.probes = 0;
    }

    neigh_parms& parms = *entry.parms;
    // With limits of 3 unicast, 0 application and 3 multicast, a new resolution starts at 3 and
    // sends one request at once. Here counts 4 and 5 send two more, and 6 fails the entry.
    if (entry.probes < parms.ucast_solicit + parms.app_solicit + parms.mcast_solicit) {
        // Armed before the request, so that an answer arriving at once finds a timer to stop.
        add_timer_in(entry, parms.retrans_time);
        solicit(entry, skb_peek(entry.unres_queue));
    } else {
        entry.state = neighbour_state::failed;
        ++entry.table->stats.res_failed;
        // Reporting an error could lead back to this entry and change its state, so the state is
        // read again before each buffer.
        while (entry.state == neighbour_state::failed) {
            skbuff* buffer = skb_dequeue(entry.unres_queue);
            if (!buffer)
                break;
            entry.ops->error_report(entry, *buffer);
        }
        purge(entry.unres_queue);
    }
    neigh_release(entry);
}

// One cached header per protocol is shared by the destinations that use this entry. It has one
// reference for the entry's list and one for each destination bound here. If allocation or
// building fails, the destination stays without a cache and the packet still gets a header of its
// own.
void neigh_bind_header_cache(neighbour& entry, dst& destination, be16 protocol)
{
    header_cache_entry* found = nullptr;
    for (header_cache_entry& cache : entry.hh)
        if (cache.type == protocol)
            found = &cache;
    if (!found) {
        found = kmalloc_new<header_cache_entry>(ALLOC_ATOMIC);
        if (!found)
            return;
        found->type = protocol;
        if (entry.dev->header_cache_build(entry, *found)) {
            kfree(found);
            return;
        }
        found->refcount = 1;
        entry.hh.push_front(*found);
        found->output =
            (entry.state & neighbour_state::connected) ? entry.ops->hh_output : entry.ops->output;
    }
    brief_interrupt_guard masked;
    ++found->refcount;
    destination.hh = found;
}

// Builds the frame's link header for the entry's address and queues it. A destination given is
// bound to the entry's header cache first, when the device keeps one.
int build_and_queue(skbuff& buffer, neighbour& entry, dst* destination)
{
    netdevice& device = *buffer.dev;
    int result;
    {
        // Held so that `neigh_update` cannot change the link address while the header is built
        // from it; the transmission follows after the guard.
        bottom_half_guard held;
        if (destination && device.header_cache_build && !destination->hh)
            neigh_bind_header_cache(entry, *destination, buffer.protocol);
        result = device.build_header(buffer, device, buffer.protocol.host(), entry.link_addr,
                                     nullptr, buffer.len);
    }
    if (result >= 0)
        return entry.ops->queue_xmit(buffer);
    kfree_skb(buffer);
    return -EINVAL;
}

// Redraws the reachable times when due, drops unreferenced entries that failed or sat idle past
// `gc_stale_time`, and turns reachable entries stale once their confirmation has aged.
// `neigh_refresh_state` does the last only during an update, so quiet entries depend on this
// sweep.
void neigh_gc_timer(void* data)
{
    neigh_table& table = *static_cast<neigh_table*>(data);
    u32 now = jiffies;
    // Signed: the first redraw is set in the future, and until then nothing is due.
    if (static_cast<s32>(now - table.last_rand) > static_cast<s32>(REACHABLE_REDRAW)) {
        table.parms.reachable_time = neigh_rand_reach_time(table.parms.base_reachable_time);
        for (neigh_parms* parms = table.parms.next; parms; parms = parms->next)
            parms->reachable_time = neigh_rand_reach_time(parms->base_reachable_time);
        table.last_rand = now;
    }

    for (neighbour_chain& bucket : table.hash_buckets) {
        bottom_half_guard held;
        for (neighbour& entry : bucket.removable()) {
            if (entry.state & (neighbour_state::permanent | neighbour_state::in_timer))
                continue;
            // A confirmation counts as use, so `last_used` catches up before the idle test.
            if (static_cast<s32>(entry.confirmed - entry.last_used) > 0)
                entry.last_used = entry.confirmed;
            if (entry.refcount == 0 &&
                (entry.state == neighbour_state::failed ||
                 now - entry.last_used > static_cast<u32>(entry.parms->gc_stale_time))) {
                unhash(table, entry);
                neigh_destroy(entry);
                continue;
            }
            if ((entry.state & neighbour_state::reachable) &&
                now - entry.confirmed > static_cast<u32>(entry.parms->reachable_time)) {
                entry.state = neighbour_state::stale;
                slow_output(entry);
            }
        }
    }
    mod_timer(table.gc_timer, now + at_least_one(table.gc_interval));
}

// While incomplete the buffer waits, the newest first; a stale entry starts its delay.
int queue_or_delay(neighbour& entry, skbuff* buffer)
{
    neigh_parms& parms = *entry.parms;
    if (entry.state == neighbour_state::incomplete) {
        if (buffer) {
            // With room for 3 and three buffers waiting, the one at the tail is freed before the
            // new one goes to the head. A limit of 0 or less still lets one wait.
            s32 room = at_least_one(parms.unres_qlen);
            if (static_cast<s32>(skb_queue_len(entry.unres_queue)) >= room)
                if (skbuff* oldest = skb_peek_tail(entry.unres_queue)) {
                    skb_unlink(*oldest);
                    kfree_skb(*oldest);
                }
            skb_queue_head(entry.unres_queue, *buffer);
        }
        return 1;
    }
    // The first packet through a stale entry is still sent at once; only if no confirmation comes
    // within `delay_first_probe_time` does the timer begin to probe.
    if (entry.state == neighbour_state::stale) {
        entry.state = neighbour_state::delay;
        add_timer_in(entry, parms.delay_first_probe_time);
    }
    return 0;
}

// Sends what waited for the link address, while the entry keeps it.
void send_queued(neighbour& entry)
{
    while (entry.state & neighbour_state::valid) {
        skbuff* buffer = skb_dequeue(entry.unres_queue);
        if (!buffer)
            break;
        // The packet's destination may name another neighbour than this entry, and then that one's
        // output is used.
        neighbour* via = buffer->dst && buffer->dst->neighbour ? buffer->dst->neighbour : &entry;
        via->output(*buffer);
    }
    purge(entry.unres_queue);
}

// The link address that an update to a valid state leaves in `link`: the entry's own when the
// update brings none or the same one. 0, or the update is refused.
int choose_link(const neighbour& entry, const u8* address, bool override, const u8*& link)
{
    size_t length = entry.dev->addr_len;
    bool valid = entry.state & neighbour_state::valid;
    if (!length)
        return 0;
    if (!address)
        return valid ? 0 : -EINVAL;
    if (valid && memcmp(address, entry.link_addr, length) == 0)
        return 0;
    // A different address for a valid entry needs `override`; without it the known address stays.
    if (valid && !override)
        return -1;
    link = address;
    return 0;
}

// The part of `neigh_update` that bottom halves must not see half done. Sets `flush` when the
// packets that waited may go.
int update_state(neighbour& entry, const u8* address, u8 state, bool override, bool from_protocol,
                 bool& flush)
{
    u8 old = entry.state;
    netdevice& device = *entry.dev;

    if (from_protocol && (old & (neighbour_state::noarp | neighbour_state::permanent)))
        return -1;

    if (!(state & neighbour_state::valid)) {
        stop_timer(entry);
        if (old & neighbour_state::connected)
            slow_output(entry);
        entry.state = state;
        return 0;
    }

    const u8* link = entry.link_addr;
    if (int refused = choose_link(entry, address, override, link))
        return refused;

    // Brings the old state up to date first, so that a reachable entry whose time has run out is
    // compared as stale below.
    neigh_refresh_state(entry);
    old = entry.state;
    if (state & neighbour_state::connected)
        entry.confirmed = jiffies;
    entry.updated = jiffies;

    // Pointers are compared, not bytes: `choose_link` leaves `link` at the entry's own array when
    // the address is unchanged.
    bool address_changes = link != entry.link_addr;
    // Repeating the current state changes nothing more, and a stale report of the same address
    // does not demote a connected entry.
    if ((old & neighbour_state::valid) && !address_changes &&
        (state == old || (state == neighbour_state::stale && (old & neighbour_state::connected))))
        return 0;

    stop_timer(entry);
    entry.state = state;
    if (address_changes) {
        memcpy(entry.link_addr, link, device.addr_len);
        if (device.header_cache_update)
            for (header_cache_entry& cache : entry.hh)
                device.header_cache_update(cache, device, entry.link_addr);
        entry.confirmed = jiffies - 2 * entry.parms->base_reachable_time;
    }
    if (state == old)
        return 0;
    if (state & neighbour_state::connected)
        fast_output(entry);
    else
        slow_output(entry);

    // Packets wait only while there is no valid address, so a move from one valid state to another
    // has none to release.
    flush = !(old & neighbour_state::valid);
    return 0;
}

} // namespace

constinit neigh_table* neigh_tables;

// Draws from base / 2 to just under 3 * base / 2: with 3000, from 1500 to 4499. The floor of one
// keeps the remainder from dividing by zero.
s32 neigh_rand_reach_time(s32 base)
{
    base = at_least_one(base);
    return static_cast<s32>(net_random() % base) + base / 2;
}

// The reference is taken under the guard, so the entry cannot be collected between the search and
// the hold. The caller releases it.
neighbour* neigh_find(neigh_table& table, const void* key, netdevice& device)
{
    bottom_half_guard held;
    for (neighbour& entry : bucket_of(table, key, device)) {
        if (entry.dev == &device && neigh_same_key(table, entry.key, key)) {
            neigh_hold(entry);
            return &entry;
        }
    }
    return nullptr;
}

// Allocation and the constructors run before the guard, so another caller may add the same key
// meanwhile. The second search catches that: the entry already in the table wins and the new one
// is destroyed. Either way the caller owns one reference. Null means that the allocation failed or
// a constructor refused.
neighbour* neigh_find_or_create(neigh_table& table, const void* key, netdevice& device)
{
    neighbour* made = neigh_alloc_entry(table);
    if (!made)
        return nullptr;
    memcpy(made->key, key, table.key_len);
    made->dev = &device;
    if ((table.constructor && table.constructor(*made) < 0) ||
        (made->parms->setup && made->parms->setup(*made) < 0)) {
        neigh_destroy(*made);
        return nullptr;
    }
    // Two base periods back lies beyond the longest time drawn from that base (6000 against 4499
    // for 3000), so a new entry does not count as confirmed.
    made->confirmed = jiffies - 2 * made->parms->base_reachable_time;

    bottom_half_guard held;
    neighbour_chain& bucket = bucket_of(table, key, device);
    for (neighbour& entry : bucket) {
        if (entry.dev == &device && neigh_same_key(table, entry.key, key)) {
            neigh_hold(entry);
            neigh_destroy(*made);
            return &entry;
        }
    }
    ++table.entries;
    made->refcount = 1;
    made->table = &table;
    bucket.push_front(*made);
    return made;
}

// Returns 0 when the caller may send now, and 1 when the buffer has been queued or freed. `buffer`
// may be null to start resolution only. An entry with no state or a failed one begins afresh here;
// the others are left to `queue_or_delay` or need no wait.
int __neigh_event_send(neighbour& entry, skbuff* buffer)
{
    {
        bottom_half_guard held;
        u8 state = entry.state;
        if (state & (neighbour_state::connected | neighbour_state::delay | neighbour_state::probe))
            return 0;
        if (state != neighbour_state::none && state != neighbour_state::failed)
            return queue_or_delay(entry, buffer);

        neigh_parms& parms = *entry.parms;
        // The unicast limit is left out of the sum, since there is no known address to ask
        // directly. With no other kind of probe, or with the entry out of its table, resolution
        // cannot start.
        if (!entry.table || parms.mcast_solicit + parms.app_solicit == 0) {
            if (entry.table)
                entry.state = neighbour_state::failed;
            if (buffer)
                kfree_skb(*buffer);
            return 1;
        }
        entry.state = neighbour_state::incomplete;
        // Counts the unicast share as used, which leaves the application and multicast probes.
        entry.probes = parms.ucast_solicit;
        add_timer_in(entry, parms.retrans_time);
    }
    solicit(entry, buffer);

    // The solicitation may have been answered already.
    bottom_half_guard held;
    return queue_or_delay(entry, buffer);
}

// The state changes under the guard, and waiting packets go only after it is released. The caller
// needs a reference of its own, for `stop_timer` may drop the timer's. A negative result means
// that the update was refused.
int neigh_update(neighbour& entry, const u8* address, u8 state, bool override, bool from_protocol)
{
    bool flush = false;
    int result;
    {
        bottom_half_guard held;
        result = update_state(entry, address, state, override, from_protocol, flush);
    }
    if (flush)
        send_queued(entry);
    return result;
}

// Creates an entry only when there is a link address to store or the device uses none; otherwise
// it looks for a known one. The result carries a reference, and comes back even if the update was
// refused.
neighbour* neigh_event_ns(neigh_table& table, const u8* address, const void* key, netdevice& device)
{
    neighbour* entry = (address || !device.addr_len) ? neigh_find_or_create(table, key, device)
                                                     : neigh_find(table, key, device);
    if (entry)
        neigh_update(*entry, address, neighbour_state::stale, true, true);
    return entry;
}

int neigh_resolve_output(skbuff& buffer)
{
    dst* destination = buffer.dst;
    neighbour* entry = destination ? destination->neighbour : nullptr;
    if (!entry) {
        printk("neigh_resolve_output: dst=%p neigh=%p\n", static_cast<void*>(destination),
               static_cast<void*>(entry));
        kfree_skb(buffer);
        return -EINVAL;
    }
    // Cuts off whatever stands before the network header, such as a link header from an earlier
    // attempt, so the new one is built in the right place.
    skb_pull(buffer, buffer.network_header - buffer.data);
    if (neigh_event_send(*entry, &buffer))
        return 0;
    return build_and_queue(buffer, *entry, destination);
}

// Skips the state check, so it suits connected entries only. `buffer.dst` and its neighbour must
// be set, as neither is tested.
int neigh_connected_output(skbuff& buffer)
{
    neighbour& entry = *buffer.dst->neighbour;
    skb_pull(buffer, buffer.network_header - buffer.data);
    return build_and_queue(buffer, entry, nullptr);
}

int neigh_legacy_output(skbuff& buffer)
{
    netdevice& device = *buffer.dev;
    skb_pull(buffer, buffer.network_header - buffer.data);
    if (device.build_header(buffer, device, buffer.protocol.host(), nullptr, nullptr, buffer.len) <
            0 &&
        device.rebuild_header(buffer))
        return 0;
    return dev_queue_xmit(buffer);
}

int neigh_discard_output(skbuff& buffer)
{
    kfree_skb(buffer);
    return -ENETDOWN;
}

// Accepts only an entry that is out of its table and unreferenced; another is reported and left
// alone.
void neigh_destroy(neighbour& entry)
{
    if (entry.table || entry.refcount) {
        printk("neigh_destroy: neighbour is use tbl=%p, ref=%d: called from %p\n",
               static_cast<void*>(entry.table), entry.refcount, __builtin_return_address(0));
        return;
    }
    del_timer(entry.timer);
    while (header_cache_entry* cache = entry.hh.pop_front()) {
        // Destinations may still hold the cache after the entry's reference goes, so its output
        // becomes a discard first.
        cache->output = neigh_discard_output;
        hh_release(*cache);
    }
    if (entry.ops && entry.ops->destructor)
        entry.ops->destructor(entry);
    purge(entry.unres_queue);
    {
        brief_interrupt_guard masked;
        --neigh_global_entries;
    }
    kfree(&entry);
}

// A null device stands for all of them. Unreferenced entries are freed; those in use lose their
// timer, queue and output, and stay until their last holder releases them.
int neigh_ifdown(neigh_table& table, netdevice* device)
{
    {
        bottom_half_guard held;
        for (neighbour_chain& bucket : table.hash_buckets) {
            for (neighbour& entry : bucket.removable()) {
                if (device && entry.dev != device)
                    continue;
                unhash(table, entry);
                if (!entry.refcount) {
                    neigh_destroy(entry);
                    continue;
                }
                // The pending timer's reference may be the last: the entry goes once it is safe.
                neigh_hold(entry);
                stop_timer(entry);
                // The device's own parameters may be released after this, so the entry falls back
                // to the table's.
                entry.parms = &table.parms;
                purge(entry.unres_queue);
                entry.output = neigh_discard_output;
                entry.state = (entry.state & neighbour_state::valid) ? neighbour_state::noarp
                                                                     : neighbour_state::none;
                neigh_release(entry);
            }
        }
        // The proxy timer walks the queue and answers for the proxy entries.
        del_timer(table.proxy_timer);
        purge(table.proxy_queue);
        pneigh_flush_device(table, device);
    }
    return 0;
}

// Starts as a copy of the table's parameters, which `neigh_setup` may adjust or refuse. The set
// joins the list that the gc timer walks only once it is complete.
neigh_parms* neigh_parms_alloc(netdevice& device, neigh_table& table)
{
    auto* parms = kmalloc_new<neigh_parms>(ALLOC_KERNEL, table.parms);
    if (!parms)
        return nullptr;
    parms->table = &table;
    parms->next = nullptr;
    parms->sysctl_dir = nullptr; // the copy's own directory, if it gets one, is registered later
    parms->reachable_time = neigh_rand_reach_time(parms->base_reachable_time);
    if (device.neigh_setup && device.neigh_setup(device, *parms)) {
        kfree(parms);
        return nullptr;
    }
    bottom_half_guard held;
    parms->next = table.parms.next;
    table.parms.next = parms;
    return parms;
}

// No entry may still use the set, since it is freed here; `neigh_ifdown` moves a device's entries
// off it. The sysctl files go before the memory they point at. A set not on the list is reported
// and not freed.
void neigh_parms_release(neigh_table& table, neigh_parms& parms)
{
    {
        bottom_half_guard held;
        neigh_parms** slot = &table.parms.next;
        while (*slot && *slot != &parms)
            slot = &(*slot)->next;
        if (!*slot) {
            printk("neigh_release_parms: not found\n");
            return;
        }
        *slot = parms.next;
    }
    neigh_sysctl_release(parms);
    kfree(&parms);
}

// The base reachable time and the gc interval must be filled in beforehand, as the first timer is
// computed from them. The proxy timer is only prepared; `pneigh_enqueue` arms it.
void neigh_table_init(neigh_table& table)
{
    u32 now = jiffies;
    table.parms.table = &table;
    table.parms.reachable_time = neigh_rand_reach_time(table.parms.base_reachable_time);
    table.gc_timer.data = &table;
    table.gc_timer.function = neigh_gc_timer;
    mod_timer(table.gc_timer, now + at_least_one(table.gc_interval) + table.parms.reachable_time);
    table.proxy_timer.data = &table;
    table.proxy_timer.function = neigh_proxy_timer;
    skb_queue_head_init(table.proxy_queue);
    table.last_flush = now;
    table.last_rand = now + FIRST_REDRAW_FACTOR * table.parms.reachable_time;
    bottom_half_guard held;
    table.next = neigh_tables;
    neigh_tables = &table;
}

// The timers stop first, so that neither runs on a table being emptied. Entries still referenced
// survive and point at `table.parms`, so the table's memory has to outlast them.
void neigh_table_clear(neigh_table& table)
{
    del_timer(table.gc_timer);
    del_timer(table.proxy_timer);
    purge(table.proxy_queue);
    neigh_ifdown(table, nullptr);
    if (table.entries)
        printk("<2>neighbour leakage\n");
    {
        bottom_half_guard held;
        for (neigh_table** slot = &neigh_tables; *slot; slot = &(*slot)->next) {
            if (*slot == &table) {
                *slot = table.next;
                break;
            }
        }
    }
    neigh_sysctl_release(table.parms);
}
