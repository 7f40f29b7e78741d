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
#include "network/ip.h"
#include "network/ip_reassembly.h"
#include "network/skb_routines.h"
#include "network/snmp.h"
#include "network/utilities.h"

#include <algorithm>

constinit int sysctl_ipfrag_high_thresh = 256 * 1024;
constinit int sysctl_ipfrag_low_thresh = 192 * 1024;
constinit int sysctl_ipfrag_time = 30 * HZ;

namespace {

constexpr unsigned QUEUE_BUCKETS = 64;
constexpr unsigned HEADER_COPY = 72;      // the longest header and 8 bytes of data
constexpr unsigned FIRST_DATA_COPIED = 8; // enough of the transport header for an error report
constexpr unsigned GLUE_HEADROOM = 16;

struct fragment_record {
    u32 offset; // of its data in the datagram
    u32 end;
    s32 length;
    skbuff* buffer;
    u8* data; // the first byte of it that is used
    fragment_record* next;
    fragment_record* prev;
};

struct reassembly_queue {
    u8* header_copy; // HEADER_COPY bytes: the first header seen, that of offset 0 once it came
    reassembly_queue* next;
    fragment_record* fragments;
    u32 length; // of all the data, known once the last fragment came
    u16 header_length;
    timer_entry timer;
    reassembly_queue** back_link;
    netdevice* device;

    const ip_header& header() const { return *reinterpret_cast<const ip_header*>(header_copy); }
};

reassembly_queue* queues[QUEUE_BUCKETS];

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
    for (reassembly_queue* queue = queues[bucket]; queue; queue = queue->next) {
        const ip_header& header = queue->header();
        if (header.id == wanted.id && header.source == wanted.source &&
            header.destination == wanted.destination && header.protocol == wanted.protocol)
            return queue;
    }
    return nullptr;
}

void free_fragment(fragment_record* fragment)
{
    charge(-static_cast<s32>(fragment->buffer->truesize + sizeof *fragment));
    kfree_skb(*fragment->buffer);
    kfree(fragment);
}

void free_queue(reassembly_queue* queue)
{
    del_timer(queue->timer);
    *queue->back_link = queue->next;
    if (queue->next)
        queue->next->back_link = queue->back_link;
    for (fragment_record* fragment = queue->fragments; fragment;) {
        fragment_record* next = fragment->next;
        free_fragment(fragment);
        fragment = next;
    }
    kfree(queue->header_copy);
    kfree(queue);
    charge(-static_cast<s32>(sizeof(reassembly_queue) + HEADER_COPY));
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
    if (queue->fragments) {
        ++ip_statistics.ReasmTimeout;
        ++ip_statistics.ReasmFails;
        // The sender hears of it by ICMP time exceeded, code 1, once ICMP can send.
    }
    free_queue(queue);
}

reassembly_queue* create_queue(skbuff& buffer, const ip_header& header)
{
    auto* queue = static_cast<reassembly_queue*>(kmalloc(sizeof(reassembly_queue), ALLOC_ATOMIC));
    if (!queue)
        return nullptr;
    auto* copy = static_cast<u8*>(kmalloc(HEADER_COPY, ALLOC_ATOMIC));
    if (!copy) {
        kfree(queue);
        return nullptr;
    }
    charge(sizeof(reassembly_queue) + HEADER_COPY);
    *queue = {.header_copy = copy,
              .next = nullptr,
              .fragments = nullptr,
              .length = 0,
              .header_length = 0,
              .timer = {},
              .back_link = nullptr,
              .device = buffer.dev};
    copy_header(*queue, header);
    queue->timer.function = reassembly_expire;
    queue->timer.data = queue;

    reassembly_queue*& head =
        queues[bucket_of(header.id, header.source, header.destination, header.protocol)];
    queue->next = head;
    if (head)
        head->back_link = &queue->next;
    queue->back_link = &head;
    head = queue;
    return queue;
}

bool is_complete(const reassembly_queue& queue)
{
    if (!queue.length)
        return false;
    u32 covered = 0;
    for (const fragment_record* fragment = queue.fragments; fragment; fragment = fragment->next) {
        if (fragment->offset > covered)
            return false;
        covered = fragment->end;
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
    for (const fragment_record* fragment = queue.fragments; fragment; fragment = fragment->next) {
        if (fragment->length <= 0 || copied + static_cast<u32>(fragment->length) > total) {
            kfree_skb(*whole);
            ++ip_statistics.ReasmFails;
            return nullptr;
        }
        memcpy(start + queue.header_length + fragment->offset, fragment->data,
               static_cast<size_t>(fragment->length));
        copied += static_cast<u32>(fragment->length);
    }

    const skbuff& model = *queue.fragments->buffer;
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

// Trims the fragments at and after `next` that the new data from `offset` to `end` covers.
void trim_followers(reassembly_queue& queue, fragment_record*& next, u32 end)
{
    for (fragment_record* fragment = next; fragment && fragment->offset < end;) {
        fragment_record* following = fragment->next;
        u32 overlap = end - fragment->offset;
        fragment->length -= static_cast<s32>(overlap);
        fragment->offset += overlap;
        fragment->data += overlap;
        if (fragment->length <= 0) {
            if (fragment->prev)
                fragment->prev->next = following;
            else
                queue.fragments = following;
            if (following)
                following->prev = fragment->prev;
            free_fragment(fragment);
            next = following;
        }
        fragment = following;
    }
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

    u32 total_length = header.total_length.host();
    if (total_length + offset > IP_MAX_LENGTH) {
        if (net_ratelimit()) {
            u32 source = header.source.host();
            printk("<6>Oversized packet received from %u.%u.%u.%u\n", source >> 24,
                   source >> 16 & 0xff, source >> 8 & 0xff, source & 0xff);
        }
        return drop(buffer, queue);
    }
    u32 end = offset + total_length - header_length;
    u8* data = buffer.network_header + header_length;

    fragment_record* prev = nullptr;
    fragment_record* next = queue->fragments;
    for (; next && next->offset < offset; next = next->next)
        prev = next;
    if (prev && prev->end > offset) {
        u32 overlap = prev->end - offset;
        offset += overlap;
        data += overlap;
    }
    if (offset >= end) {
        // Nothing in it that the queue does not hold already.
        kfree_skb(buffer);
        arm(*queue);
        return nullptr;
    }
    trim_followers(*queue, next, end);

    auto* fragment = static_cast<fragment_record*>(kmalloc(sizeof(fragment_record), ALLOC_ATOMIC));
    if (!fragment)
        return drop(buffer, queue);
    *fragment = {.offset = offset,
                 .end = end,
                 .length = static_cast<s32>(end - offset),
                 .buffer = &buffer,
                 .data = data,
                 .next = next,
                 .prev = prev};
    charge(static_cast<s32>(buffer.truesize + sizeof *fragment));
    if (prev)
        prev->next = fragment;
    else
        queue->fragments = fragment;
    if (next)
        next->prev = fragment;
    if (!more)
        queue->length = end;

    if (is_complete(*queue)) {
        skbuff* whole = glue(*queue);
        free_queue(queue);
        return whole;
    }
    arm(*queue);
    return nullptr;
}

void ip_evictor()
{
    auto low_enough = [] {
        return ip_frag_mem == 0 ||
               static_cast<s64>(ip_frag_mem) <= static_cast<s64>(sysctl_ipfrag_low_thresh);
    };
    while (true) {
        bool freed = false;
        for (reassembly_queue*& head : queues) {
            if (low_enough())
                return;
            if (!head)
                continue;
            reassembly_queue* oldest = head;
            while (oldest->next)
                oldest = oldest->next;
            free_queue(oldest);
            freed = true;
        }
        if (!freed)
            panic("ip_evictor: memcount");
    }
}
