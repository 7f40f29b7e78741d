// Making, sharing, copying and freeing socket buffers, and the counters of the memory report.
//
// Heads come from their own cache, whose constructor leaves the fields that recycling clears as
// they must be, so that allocation sets only what depends on the size. Any context; a caller in an
// interrupt or a bottom half must not ask for a sleeping allocation, and is corrected if it does.

#include "core/bottom_half.h"
#include "core/printk.h"
#include "memory/slab.h"
#include "network/dst.h"
#include "network/netdevice.h"
#include "network/setup.h"
#include "network/skb_routines.h"
#include "skb_layout.h"

#include <new>
#include <span>

u32 net_skbcount;
u32 net_allocs;
u32 net_fails;
u32 ip_frag_mem;

namespace {

constexpr u32 LARGEST_AREA = MAX_OBJECT_SIZE - sizeof(u32);
constexpr unsigned NONATOMIC_WARNINGS = 4;

kmem_cache* head_cache;
unsigned nonatomic_calls;

void count(u32& counter, int change = 1)
{
    brief_interrupt_guard masked;
    counter += change;
}

// What recycling leaves behind, and what a new head starts with.
// The control area is cleared by words in line: a call to memset costs more than the stores.
[[clang::no_builtin("memset")]] void clear_recycled_fields(skbuff& buffer)
{
    buffer.destructor = nullptr;
    buffer.pkt_class = packet_class::host;
    buffer.bridged = 0;
    buffer.used = 0;
    buffer.link = {};
    buffer.list = nullptr;
    buffer.sock = nullptr;
    buffer.stamp.seconds = 0;
    buffer.csum_state = checksum_state::to_compute;
    buffer.security = 0;
    buffer.dst = nullptr;
    for (u32& word :
         std::span{reinterpret_cast<u32*>(buffer.control_area), SKB_CONTROL_AREA / sizeof(u32)})
        word = 0;
    buffer.priority = 0;
}

void construct_head(void* object, kmem_cache*, unsigned flags)
{
    if (flags & slab_call::constructing)
        new (object) skbuff{};
}

void release_area(skbuff& buffer)
{
    if (buffer.cloned) {
        bool last;
        {
            brief_interrupt_guard masked;
            last = --buffer.data_users() == 0;
        }
        if (!last)
            return;
    }
    kfree(buffer.head);
}

void free_head(skbuff& buffer)
{
    kmem_cache_free(head_cache, &buffer);
    count(net_skbcount, -1);
}

// A fresh head on a fresh area of at least `size` bytes, or null.
skbuff* allocate(u32 size, unsigned mask, const void* caller)
{
    if (in_interrupt() && (mask & ALLOC_WAIT)) {
        if (nonatomic_calls++ < NONATOMIC_WARNINGS)
            printk("<3>alloc_skb called nonatomically from interrupt %p\n", caller);
        mask &= ~ALLOC_WAIT;
    }

    auto* buffer = static_cast<skbuff*>(kmem_cache_alloc(head_cache, mask));
    if (!buffer) {
        count(net_fails);
        return nullptr;
    }

    // A size near the top of the range would wrap to a small area when rounded up.
    u8* area = nullptr;
    if (size <= LARGEST_AREA) {
        size = align_up(size, SKB_AREA_STEP);
        area = static_cast<u8*>(kmalloc(size + sizeof(u32), mask));
    }
    if (!area) {
        kmem_cache_free(head_cache, buffer);
        count(net_fails);
        return nullptr;
    }

    {
        brief_interrupt_guard masked;
        ++net_allocs;
        ++net_skbcount;
    }
    skb_lay_out_fresh(*buffer, area, size);
    return buffer;
}

} // namespace

void skb_init()
{
    head_cache = kmem_cache_create("skbuff_head_cache", sizeof(skbuff), 0, CACHE_LINE_ALIGN,
                                   construct_head, nullptr);
    if (!head_cache)
        panic("cannot create skbuff cache");
}

skbuff* alloc_skb(u32 size, unsigned mask)
{
    return allocate(size, mask, __builtin_return_address(0));
}

void __kfree_skb(skbuff& buffer)
{
    if (buffer.list)
        printk("<4>Warning: kfree_skb passed an skb still on a list (from %p).\n",
               __builtin_return_address(0));
    if (buffer.dst)
        drop_reference(*buffer.dst);
    if (buffer.destructor)
        buffer.destructor(buffer);
    clear_recycled_fields(buffer);
    release_area(buffer);
    free_head(buffer);
}

skbuff* skb_clone(skbuff& buffer, unsigned mask)
{
    auto* clone = static_cast<skbuff*>(kmem_cache_alloc(head_cache, mask));
    if (!clone)
        return nullptr;

    {
        brief_interrupt_guard masked;
        skb_lay_out_clone(*clone, buffer);
        ++net_allocs;
        ++net_skbcount;
    }
    if (clone->dst)
        take_reference(*clone->dst);
    return clone;
}

skbuff* skb_copy(const skbuff& buffer, unsigned mask)
{
    skbuff* copy = allocate(buffer.end - buffer.head, mask, __builtin_return_address(0));
    if (!copy)
        return nullptr;

    skb_lay_out_copy(*copy, buffer);
    if (copy->dst)
        take_reference(*copy->dst);
    return copy;
}

skbuff* skb_realloc_headroom(const skbuff& buffer, u32 headroom)
{
    skbuff* copy = allocate(buffer.truesize + headroom - buffer.headroom(), ALLOC_ATOMIC,
                            __builtin_return_address(0));
    if (!copy)
        return nullptr;

    skb_lay_out_headroom_copy(*copy, buffer, headroom);
    if (copy->dst)
        take_reference(*copy->dst);
    return copy;
}

void skb_over_panic(const skbuff& buffer, u32 length, const void* caller)
{
    panic("skput:over: %p:%d put:%d dev:%s", caller, buffer.len, length,
          buffer.dev ? buffer.dev->name : "<NULL>");
}

void skb_under_panic(const skbuff& buffer, u32 length, const void* caller)
{
    panic("skput:under: %p:%d put:%d dev:%s", caller, buffer.len, length,
          buffer.dev ? buffer.dev->name : "<NULL>");
}

void net_buffer_stats_report()
{
    printk("Networking buffers in use          : %u\n", net_skbcount);
    printk("Total network buffer allocations   : %u\n", net_allocs);
    printk("Total failed network buffer allocs : %u\n", net_fails);
    printk("IP fragment buffer size            : %u\n", ip_frag_mem);
}
