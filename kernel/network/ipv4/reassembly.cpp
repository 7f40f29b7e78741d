// IPv4 reassembly: fragments wait in a queue per datagram, sorted by offset and trimmed so that
// they never overlap, until the last one fills the last gap.
//
// Queues live in a 64-bucket hash, the newest first in each bucket, each with a timer that drops
// it ipfrag_time after its last fragment. The bytes they hold are counted in `ip_frag_mem`, with
// interrupts masked. Reassembly runs in the network bottom half and the timers in the timer
// bottom half, which never run at once, so the queues need no other guard.

#include "abi/errno.h"
#include "core/printk.h"
#include "core/timer.h"
#include "cpu_board/interrupts.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "network/dst.h"
#include "network/icmp.h"
#include "network/ip.h"
#include "network/ip_reassembly.h"
#include "network/skb_routines.h"
#include "network/snmp.h"
#include "network/utilities.h"

#include <algorithm>
#include <new>

constinit int sysctl_ipfrag_high_thresh = 256 * 1024;
constinit int sysctl_ipfrag_low_thresh = 192 * 1024;
constinit int sysctl_ipfrag_time = 30 * HZ;

namespace {

constexpr unsigned QUEUE_BUCKETS = 64;
constexpr unsigned HEADER_COPY = 72;      // the longest header and 8 bytes of data
constexpr unsigned FIRST_DATA_COPIED = 8; // enough of the transport header for an error report
constexpr unsigned GLUE_HEADROOM = 16;
// What the memory count takes for a queue and for a fragment's record, whatever their size here.
constexpr s32 QUEUE_CHARGE = 48;
constexpr s32 FRAGMENT_CHARGE = 28;

struct fragment_record {
    list_link link; // on its queue, by offset
    u32 offset;     // of its data in the datagram
    u32 end;
    s32 length;
    skbuff* buffer;
    u8* data; // the first byte of it that is used
};
using fragment_list = list<fragment_record, &fragment_record::link>;

struct reassembly_queue {
    chain_link link; // in its bucket
    u8* header_copy; // HEADER_COPY bytes: the first header seen, that of offset 0 once it came
    fragment_list fragments;
    u32 length; // of all the data, known once the last fragment came
    u16 header_length;
    timer_entry timer;
    netdevice* device;

    const ip_header& header() const { return *reinterpret_cast<const ip_header*>(header_copy); }
};
using queue_chain = chain<reassembly_queue, &reassembly_queue::link>;

queue_chain queues[QUEUE_BUCKETS];

void charge(s32 bytes)
{
    brief_interrupt_guard masked;
    ip_frag_mem += static_cast<u32>(bytes);
}

unsigned bucket_of(be16 id, be32 source, be32 destination, u8 protocol)
{
    return ((id.raw() >> 1) ^ source.raw() ^ destination.raw() ^ protocol) & (QUEUE_BUCKETS - 1);
}

reassembly_queue* find_queue(const ip_header& wanted)
{
    unsigned bucket = bucket_of(wanted.id, wanted.source, wanted.destination, wanted.protocol);
    for (reassembly_queue& queue : queues[bucket]) {
        const ip_header& header = queue.header();
        if (header.id == wanted.id && header.source == wanted.source &&
            header.destination == wanted.destination && header.protocol == wanted.protocol)
            return &queue;
    }
    return nullptr;
}

void free_fragment(fragment_record* fragment)
{
    charge(-(static_cast<s32>(fragment->buffer->truesize) + FRAGMENT_CHARGE));
    kfree_skb(*fragment->buffer);
    kfree(fragment);
}

void free_queue(reassembly_queue* queue)
{
    del_timer(queue->timer);
    queue->link.unlink();
    for (fragment_record& fragment : queue->fragments.removable())
        free_fragment(&fragment);
    kfree(queue->header_copy);
    kfree(queue);
    charge(-(QUEUE_CHARGE + static_cast<s32>(HEADER_COPY)));
}

void arm(reassembly_queue& queue)
{
    mod_timer(queue.timer, jiffies + static_cast<u32>(sysctl_ipfrag_time));
}

// The header and the start of the data: what an error about the datagram quotes.
void copy_header(reassembly_queue& queue, const ip_header& header)
{
    unsigned length = header.length();
    unsigned data = header.total_length.host() - length;
    memcpy(queue.header_copy, &header, length + std::min(data, FIRST_DATA_COPIED));
    queue.header_length = static_cast<u16>(length);
}

void reassembly_expire(void* data)
{
    auto* queue = static_cast<reassembly_queue*>(data);
    if (fragment_record* first = queue->fragments.front()) {
        ++ip_statistics.ReasmTimeout;
        ++ip_statistics.ReasmFails;
        if (first->offset == 0 && first->buffer->dst)
            icmp_send(*first->buffer, icmp_type::time_exceeded, ICMP_FRAGMENT_TIME, 0);
    }
    free_queue(queue);
}

reassembly_queue* create_queue(skbuff& buffer, const ip_header& header)
{
    void* room = kmalloc(sizeof(reassembly_queue), ALLOC_ATOMIC);
    if (!room)
        return nullptr;
    auto* copy = static_cast<u8*>(kmalloc(HEADER_COPY, ALLOC_ATOMIC));
    if (!copy) {
        kfree(room);
        return nullptr;
    }
    charge(QUEUE_CHARGE + static_cast<s32>(HEADER_COPY));
    auto* queue = new (room) reassembly_queue{.header_copy = copy, .device = buffer.dev};
    copy_header(*queue, header);
    queue->timer.function = reassembly_expire;
    queue->timer.data = queue;
    queues[bucket_of(header.id, header.source, header.destination, header.protocol)].push_front(
        *queue);
    return queue;
}

bool is_complete(const reassembly_queue& queue)
{
    if (!queue.length)
        return false;
    u32 covered = 0;
    for (const fragment_record& fragment : queue.fragments) {
        if (fragment.offset > covered)
            return false;
        covered = fragment.end;
    }
    return covered >= queue.length;
}

// One buffer of the header and every fragment's data, or null.
skbuff* glue(const reassembly_queue& queue)
{
    const ip_header& first_header = queue.header();
    u32 total = queue.header_length + queue.length;
    if (total > IP_MAX_LENGTH) {
        if (net_ratelimit()) {
            u32 source = first_header.source.host();
            printk("<6>Oversized IP packet from %u.%u.%u.%u.\n", source >> 24, source >> 16 & 0xff,
                   source >> 8 & 0xff, source & 0xff);
        }
        ++ip_statistics.ReasmFails;
        return nullptr;
    }
    skbuff* whole = alloc_skb(total + GLUE_HEADROOM, ALLOC_ATOMIC);
    if (!whole) {
        ++ip_statistics.ReasmFails;
        return nullptr;
    }
    skb_reserve(*whole, GLUE_HEADROOM);
    u8* start = skb_put(*whole, total);
    whole->network_header = start;
    memcpy(start, queue.header_copy, queue.header_length);
    u32 copied = queue.header_length;
    for (const fragment_record& fragment : queue.fragments) {
        if (fragment.length <= 0 || copied + static_cast<u32>(fragment.length) > total) {
            kfree_skb(*whole);
            ++ip_statistics.ReasmFails;
            return nullptr;
        }
        memcpy(start + queue.header_length + fragment.offset, fragment.data,
               static_cast<size_t>(fragment.length));
        copied += static_cast<u32>(fragment.length);
    }

    const skbuff& model = *queue.fragments.front()->buffer;
    if (model.dst) {
        take_reference(*model.dst);
        whole->dst = model.dst;
    }
    whole->dev = model.dev;
    whole->pkt_class = model.pkt_class;
    whole->protocol = model.protocol;
    whole->security = model.security;

    auto& header = *reinterpret_cast<ip_header*>(start);
    header.fragment = {};
    header.total_length = to_be16(static_cast<u16>(copied));
    ++ip_statistics.ReasmOKs;
    return whole;
}

skbuff* drop(skbuff& buffer, reassembly_queue* queue)
{
    kfree_skb(buffer);
    ++ip_statistics.ReasmFails;
    if (queue)
        arm(*queue);
    return nullptr;
}

// Trims the fragments at and after `next` that the new data up to `end` covers; `next` moves past
// those it frees.
void trim_followers(reassembly_queue& queue, fragment_record*& next, u32 end)
{
    for (fragment_record* fragment = next; fragment && fragment->offset < end;) {
        fragment_record* following = queue.fragments.after(*fragment);
        u32 overlap = end - fragment->offset;
        fragment->length -= static_cast<s32>(overlap);
        fragment->offset += overlap;
        fragment->data += overlap;
        if (fragment->length <= 0) {
            fragment->link.unlink();
            free_fragment(fragment);
            next = following;
        }
        fragment = following;
    }
}

enum class placement { added, covered, no_memory };

// Puts the fragment's data from `offset` to `end` in its place by offset. What a predecessor holds
// is cut from its front; what it covers of its followers is cut from theirs.
placement place_fragment(reassembly_queue& queue, skbuff& buffer, u32 offset, u32 end, u8* data)
{
    fragment_record* prev = nullptr;
    fragment_record* next = queue.fragments.front();
    for (; next && next->offset < offset; next = queue.fragments.after(*next))
        prev = next;
    if (prev && prev->end > offset) {
        u32 overlap = prev->end - offset;
        offset += overlap;
        data += overlap;
    }
    if (offset >= end)
        return placement::covered;
    trim_followers(queue, next, end);

    void* room = kmalloc(sizeof(fragment_record), ALLOC_ATOMIC);
    if (!room)
        return placement::no_memory;
    auto* fragment = new (room) fragment_record{.offset = offset,
                                                .end = end,
                                                .length = static_cast<s32>(end - offset),
                                                .buffer = &buffer,
                                                .data = data};
    charge(static_cast<s32>(buffer.truesize) + FRAGMENT_CHARGE);
    // `next`, if any, still follows `prev`: the new fragment goes between them.
    if (prev)
        fragment->link.link_after(prev->link);
    else
        queue.fragments.push_front(*fragment);
    return placement::added;
}

// A fragment whose end would lie past the largest datagram; said, within the rate limit.
bool oversized(const ip_header& header, u32 offset)
{
    if (header.total_length.host() + offset <= IP_MAX_LENGTH)
        return false;
    if (net_ratelimit()) {
        u32 source = header.source.host();
        printk("<6>Oversized packet received from %u.%u.%u.%u\n", source >> 24, source >> 16 & 0xff,
               source >> 8 & 0xff, source & 0xff);
    }
    return true;
}

// The datagram glued together once every piece is in, else nullptr with the timer armed again.
skbuff* whole_or_wait(reassembly_queue* queue)
{
    if (is_complete(*queue)) {
        skbuff* whole = glue(*queue);
        free_queue(queue);
        return whole;
    }
    arm(*queue);
    return nullptr;
}

} // namespace

skbuff* ip_reassemble(skbuff& buffer)
{
    const auto& header = *reinterpret_cast<const ip_header*>(buffer.network_header);
    ++ip_statistics.ReasmReqds;
    if (ip_frag_mem > static_cast<u32>(std::max(sysctl_ipfrag_high_thresh, 0)))
        ip_evictor();

    reassembly_queue* queue = find_queue(header);
    if (queue)
        del_timer(queue->timer);

    u32 offset = header.fragment_offset();
    bool more = header.fragment_word() & ip_fragment_bits::more_fragments;
    u32 header_length = header.length();
    if (queue) {
        if (offset == 0 && !more) {
            // A whole copy came after all.
            free_queue(queue);
            return &buffer;
        }
        if (offset == 0)
            copy_header(*queue, header);
    } else {
        if (offset == 0 && !more)
            return &buffer;
        queue = create_queue(buffer, header);
        if (!queue)
            return drop(buffer, nullptr);
    }

    if (oversized(header, offset))
        return drop(buffer, queue);
    u32 end = offset + header.total_length.host() - header_length;
    u8* data = buffer.network_header + header_length;

    // The length is known from the last fragment even when what it carries came before.
    if (!more)
        queue->length = end;
    switch (place_fragment(*queue, buffer, offset, end, data)) {
    case placement::covered:
        kfree_skb(buffer);
        break;
    case placement::no_memory:
        return drop(buffer, queue);
    case placement::added:
        break;
    }
    return whole_or_wait(queue);
}

void ip_evictor()
{
    auto low_enough = [] {
        return ip_frag_mem == 0 ||
               static_cast<s64>(ip_frag_mem) <= static_cast<s64>(sysctl_ipfrag_low_thresh);
    };
    while (true) {
        bool freed = false;
        for (queue_chain& bucket : queues) {
            if (low_enough())
                return;
            reassembly_queue* oldest = bucket.front();
            if (!oldest)
                continue;
            while (reassembly_queue* later = queue_chain::after(*oldest))
                oldest = later;
            free_queue(oldest);
            freed = true;
        }
        if (!freed)
            panic("ip_evictor: memcount");
    }
}
