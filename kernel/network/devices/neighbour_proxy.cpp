// Proxy entries of a neighbour table: addresses that this host answers for on behalf of others,
// and the queue on which the requests for them wait a random delay before they are answered.
//
// The chains change with bottom halves held off; the queue with interrupts masked. The delay timer
// runs in the timer bottom half.

#include "abi/errno.h"
#include "core/bottom_half.h"
#include "core/timer.h"
#include "memory/slab.h"
#include "neighbour_internal.h"
#include "network/dst.h"
#include "network/skb_routines.h"
#include "network/utilities.h"

namespace {

using proxy_chain = chain<proxy_neigh_entry, &proxy_neigh_entry::link>;

// Keeps the proxied addresses in hashed chains and the delayed requests on one queue per table.
// `pneigh_lookup` finds or adds an entry and `pneigh_remove` takes one out. A request given to
// `pneigh_enqueue` gets a random due time; `neigh_proxy_timer` hands over what is due and re-arms
// the table's single timer for the nearest of the rest. The bucket depends on the key alone,
// because an entry with a null device must be found from whichever device is asked about.
proxy_chain& proxy_bucket_of(neigh_table& table, const void* key)
{
    u32 h = neigh_key_hash(table, key);
    return table.proxy_buckets[(h ^ (h >> 4)) & (PROXY_HASH_BUCKETS - 1)];
}

void free_proxy(neigh_table& table, proxy_neigh_entry& entry)
{
    entry.link.unlink();
    if (table.proxy_destructor)
        table.proxy_destructor(entry);
    kfree(&entry);
}

// A buffer's due time on the proxy queue, in ticks, kept where its stamp would be.
u32& due_time(skbuff& buffer)
{
    return reinterpret_cast<u32&>(buffer.stamp.microseconds);
}

} // namespace

void pneigh_flush_device(neigh_table& table, netdevice* device)
{
    for (proxy_chain& bucket : table.proxy_buckets) {
        for (proxy_neigh_entry& entry : bucket.removable()) {
            // With a device given, entries whose own device is null stay in the table.
            if (device && entry.dev != device)
                continue;
            free_proxy(table, entry);
        }
    }
}

void neigh_proxy_timer(void* data)
{
    neigh_table& table = *static_cast<neigh_table*>(data);
    u32 now = jiffies;
    bool pending = false;
    u32 nearest = 0;
    for (skbuff& buffer : table.proxy_queue.buffers.removable()) {
        // The signed difference orders ticks across a wrap: due at 5 with `now` at 4294967290
        // leaves 11.
        s32 left = static_cast<s32>(due_time(buffer) - now);
        if (left <= 0) {
            skb_unlink(buffer);
            if (table.proxy_redo)
                table.proxy_redo(buffer);
            else
                kfree_skb(buffer);
        } else if (!pending || static_cast<s32>(due_time(buffer) - nearest) < 0) {
            nearest = due_time(buffer);
            pending = true;
        }
    }
    if (pending)
        mod_timer(table.proxy_timer, nearest);
}

// An entry with a null device matches a lookup for any device. Creating may sleep in the
// allocation, so it needs task context; the guard covers only the insertion. Null means not found,
// or that memory or the constructor failed.
proxy_neigh_entry* pneigh_lookup(neigh_table& table, const void* key, netdevice* device,
                                 bool create)
{
    proxy_chain& bucket = proxy_bucket_of(table, key);
    for (proxy_neigh_entry& entry : bucket)
        if (neigh_same_key(table, entry.key, key) && (entry.dev == device || !entry.dev))
            return &entry;
    if (!create)
        return nullptr;

    size_t size = sizeof(proxy_neigh_entry) + table.key_len;
    void* memory = kmalloc(size, ALLOC_KERNEL);
    if (!memory)
        return nullptr;
    memset(memory, 0, size);
    auto* entry = construct_in<proxy_neigh_entry>(memory);
    memcpy(entry->key, key, table.key_len);
    entry->dev = device;
    if (table.proxy_constructor && table.proxy_constructor(*entry)) {
        kfree(entry);
        return nullptr;
    }
    bottom_half_guard held;
    bucket.push_front(*entry);
    return entry;
}

// Needs the exact device, unlike the lookup: an entry with a null device goes only when null is
// passed.
int pneigh_remove(neigh_table& table, const void* key, netdevice* device)
{
    bottom_half_guard held;
    for (proxy_neigh_entry& entry : proxy_bucket_of(table, key)) {
        if (!neigh_same_key(table, entry.key, key) || entry.dev != device)
            continue;
        free_proxy(table, entry);
        return 0;
    }
    return -ENOENT;
}

void pneigh_enqueue(neigh_table& table, neigh_parms& parms, skbuff& buffer)
{
    if (static_cast<s32>(skb_queue_len(table.proxy_queue)) > parms.proxy_qlen) {
        kfree_skb(buffer);
        return;
    }
    // A `proxy_delay` of 80 gives 0 to 79 ticks; 0 or less makes the buffer due at once.
    u32 due = jiffies + net_random() % at_least_one(parms.proxy_delay);
    buffer.stamp.seconds = 0;
    due_time(buffer) = due;
    {
        bottom_half_guard held;
        if (!table.proxy_timer.pending() || static_cast<s32>(due - table.proxy_timer.expires) < 0)
            mod_timer(table.proxy_timer, due);
    }
    // The destination's reference is given up here, so a waiting buffer does not keep it alive for
    // the delay.
    if (buffer.dst) {
        drop_reference(*buffer.dst);
        buffer.dst = nullptr;
    }
    skb_queue_tail(table.proxy_queue, buffer);
}
