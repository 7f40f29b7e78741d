// Socket buffers: the record in which every packet travels, and the queues that hold them.
//
// A head describes a data area of its own allocation, whose last word (at `end`) counts the heads
// that share it. A head whose `cloned` is clear owns its area alone. Buffers are made and freed in
// tasks, bottom halves and interrupts: `users`, the area's count, the global counters and every
// queue that an interrupt or bottom half can reach change with interrupts masked. The layer that
// holds a buffer owns its `control_area`; everything else belongs to whoever holds a reference.
#pragma once

#include "abi/types.h"
#include "cpu_board/interrupts.h"
#include "lib/byte_order.h"
#include "lib/list.h"

#include <type_traits>

struct dst;
struct netdevice;
struct skbuff_queue;
struct sock;

// Values of `skbuff::pkt_class`: to whom a received buffer was addressed.
namespace packet_class {
constexpr u8 host = 0;
constexpr u8 broadcast = 1;
constexpr u8 multicast = 2;
constexpr u8 other_host = 3;
constexpr u8 outgoing = 4; // a tap's copy of a sent buffer
constexpr u8 looped_back = 5;
} // namespace packet_class

// Values of `skbuff::csum_state`.
namespace checksum_state {
constexpr u8 to_compute = 0;
constexpr u8 from_device = 1; // `csum` holds what the device summed
constexpr u8 unnecessary = 2;
} // namespace checksum_state

constexpr size_t SKB_CONTROL_AREA = 48;

struct skbuff {
    list_link link = {};          // on `list`; also the sock's backlog
    skbuff_queue* list = nullptr; // null when on no queue
    struct sock* sock = nullptr;  // charged to it, when not null
    time_value stamp = {};        // 0 seconds until stamped
    netdevice* dev = nullptr;     // it arrived on, or leaves by
    u8* transport_header = nullptr;
    u8* network_header = nullptr;
    struct {
        u8* raw;
    } mac = {};                // the link-layer header
    struct dst* dst = nullptr; // holds one reference
    alignas(u32) u8 control_area[SKB_CONTROL_AREA] = {};
    u32 len = 0; // bytes from `data`
    u32 csum = 0;
    u8 used = 0; // the reader consumed the data
    u8 is_clone = 0;
    u8 cloned = 0; // the data area may be shared
    u8 pkt_class = packet_class::host;
    u8 bridged = 0;
    u8 csum_state = checksum_state::to_compute;
    u32 priority = 0;
    s32 users = 0;
    be16 protocol; // the link level's: an Ethernet type
    u16 security = 0;
    u32 truesize = 0; // of the data area without its count word, as charged to socks
    u8* head = nullptr;
    u8* data = nullptr;
    u8* tail = nullptr;
    u8* end = nullptr;
    void (*destructor)(skbuff& buffer) = nullptr;

    // The record that the holding layer keeps here, `offset` bytes in.
    template <typename T, size_t Offset = 0>
    T& control()
    {
        static_assert(Offset + sizeof(T) <= SKB_CONTROL_AREA);
        static_assert(Offset % alignof(T) == 0 && alignof(T) <= alignof(u32));
        static_assert(std::is_trivially_destructible_v<T>);
        return *reinterpret_cast<T*>(control_area + Offset);
    }

    // The count of heads that share the data area.
    s32& data_users() const { return *reinterpret_cast<s32*>(end); }

    u32 headroom() const { return data - head; }
    u32 tailroom() const { return end - tail; }
};

// `head` <= `data` <= `tail` <= `end`; a queue's own link stands where a buffer's would.
struct skbuff_queue {
    list<skbuff, &skbuff::link> buffers;
    s32 qlen = 0;

    bool empty() const { return buffers.empty(); }
};

// Stop the system: a put ran past `end`, a push before `head`.
[[noreturn]] void skb_over_panic(const skbuff& buffer, u32 length, const void* caller);
[[noreturn]] void skb_under_panic(const skbuff& buffer, u32 length, const void* caller);

// Frees a head whose `users` has reached 0.
void __kfree_skb(skbuff& buffer);

// Drops one reference. Allowed anywhere.
inline void kfree_skb(skbuff& buffer)
{
    bool last;
    {
        brief_interrupt_guard masked;
        last = --buffer.users == 0;
    }
    if (last)
        __kfree_skb(buffer);
}

inline void take_reference(skbuff& buffer)
{
    brief_interrupt_guard masked;
    ++buffer.users;
}

inline void drop_reference(skbuff& buffer)
{
    kfree_skb(buffer);
}

// The pointer primitives. Each checks what it can break.

// Appends `length` bytes to the data, and returns where they go.
[[gnu::always_inline]] inline u8* skb_put(skbuff& buffer, u32 length)
{
    u8* old_tail = buffer.tail;
    buffer.tail += length;
    buffer.len += length;
    if (buffer.tail > buffer.end)
        skb_over_panic(buffer, length, __builtin_return_address(0));
    return old_tail;
}

// Prepends `length` bytes to the data, and returns the new start.
[[gnu::always_inline]] inline u8* skb_push(skbuff& buffer, u32 length)
{
    buffer.data -= length;
    buffer.len += length;
    if (buffer.data < buffer.head)
        skb_under_panic(buffer, length, __builtin_return_address(0));
    return buffer.data;
}

// Takes `length` bytes off the front, or nothing and null if there are fewer.
inline u8* skb_pull(skbuff& buffer, u32 length)
{
    if (length > buffer.len)
        return nullptr;
    buffer.len -= length;
    return buffer.data += length;
}

// Leaves room in front of the data of an empty buffer.
inline void skb_reserve(skbuff& buffer, u32 length)
{
    buffer.data += length;
    buffer.tail += length;
}

inline void skb_trim(skbuff& buffer, u32 length)
{
    buffer.len = length;
    buffer.tail = buffer.data + length;
}
