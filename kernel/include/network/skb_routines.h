// Making, sharing and copying socket buffers, and the queues that hold them.
//
// The queue operations with two leading underscores are for a caller that keeps interrupts and
// bottom halves away by itself; the others mask interrupts around the change, and may be used on
// any queue that an interrupt or bottom half reaches. A buffer is on at most one queue, which its
// `list` names.
#pragma once

#include "abi/errno.h"
#include "cpu_board/interrupts.h"
#include "memory/page_alloc.h"
#include "network/skbuff.h"

// Each null when memory is short. Allowed anywhere with a mask that does not sleep.
skbuff* alloc_skb(u32 size, unsigned mask);
skbuff* skb_clone(skbuff& buffer, unsigned mask); // shares the data
skbuff* skb_copy(const skbuff& buffer, unsigned mask);
// A private copy of the valid data with `headroom` bytes free in front of it.
skbuff* skb_realloc_headroom(const skbuff& buffer, u32 headroom);

// Whether another head may see the data.
inline bool skb_cloned(const skbuff& buffer)
{
    return buffer.cloned && buffer.data_users() != 1;
}

// Heads in use, allocations and clones made, allocations that failed; and the bytes that IPv4
// reassembly holds, which it keeps up to date.
extern u32 net_skbcount;
extern u32 net_allocs;
extern u32 net_fails;
extern u32 ip_frag_mem;

void skb_init();

inline void skb_queue_head_init(skbuff_queue& queue)
{
    queue.buffers.reset();
    queue.qlen = 0;
}

inline skbuff* skb_peek(const skbuff_queue& queue)
{
    return queue.buffers.front();
}

inline skbuff* skb_peek_tail(const skbuff_queue& queue)
{
    return queue.buffers.back();
}

inline u32 skb_queue_len(const skbuff_queue& queue)
{
    return queue.qlen;
}

inline void __skb_queue_tail(skbuff_queue& queue, skbuff& buffer)
{
    buffer.list = &queue;
    queue.buffers.push_back(buffer);
    ++queue.qlen;
}

inline void __skb_queue_head(skbuff_queue& queue, skbuff& buffer)
{
    buffer.list = &queue;
    queue.buffers.push_front(buffer);
    ++queue.qlen;
}

inline void __skb_unlink(skbuff& buffer)
{
    skbuff_queue* queue = buffer.list;
    if (!queue)
        return;
    --queue->qlen;
    buffer.link.unlink();
    buffer.link.prev = nullptr;
    buffer.list = nullptr;
}

inline skbuff* __skb_dequeue(skbuff_queue& queue)
{
    skbuff* buffer = skb_peek(queue);
    if (buffer)
        __skb_unlink(*buffer);
    return buffer;
}

// Puts `buffer` right after `old`, on the same queue.
inline void __skb_append(skbuff& old, skbuff& buffer)
{
    buffer.list = old.list;
    buffer.link.link_after(old.link);
    ++old.list->qlen;
}

inline void skb_queue_tail(skbuff_queue& queue, skbuff& buffer)
{
    brief_interrupt_guard masked;
    __skb_queue_tail(queue, buffer);
}

inline void skb_queue_head(skbuff_queue& queue, skbuff& buffer)
{
    brief_interrupt_guard masked;
    __skb_queue_head(queue, buffer);
}

inline void skb_unlink(skbuff& buffer)
{
    brief_interrupt_guard masked;
    __skb_unlink(buffer);
}

inline skbuff* skb_dequeue(skbuff_queue& queue)
{
    brief_interrupt_guard masked;
    return __skb_dequeue(queue);
}

inline void skb_append(skbuff& old, skbuff& buffer)
{
    brief_interrupt_guard masked;
    __skb_append(old, buffer);
}

// Frees every buffer of the queue.
inline void skb_queue_purge(skbuff_queue& queue)
{
    while (skbuff* buffer = skb_dequeue(queue))
        kfree_skb(*buffer);
}
