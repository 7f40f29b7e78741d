// The allocators and tables that no program can reach, tried by modules, and what they report.
// @module page_allocator object_caches mapped_buffers page_tables swap_slots
// @skip gxemul the modules make allocations fail through the simulator
//
// @expect kmem_create: NULL ptr
// @expect kmem_create: Size too large 131073 - huge
// @expect kmem_create: Decon but no con - lonely
// @expect kmem_create: Size too small 3 - odd
// @expect kmem_create: Offset weird 9 - odd
// @expect kmem_create: Illgl flg 1 - odd
// @expect kmem_create: Forcing size word alignment - odd
// @expect kmem_create: Dup name - odd
// @expect kmem_alloc: NULL ptr (name=unknown)
// @expect kmem_grow: Illegal flgs 115 (correcting) - odd
// @expect kmem_create: Called during int - odd
// @expect kmem_grow: Called nonatomically from int - odd
// @expect kmem_shrink: Called during int - odd
// @expect kmem_shrink: Invalid cache addr
// @expect kmalloc: Size (131073) too large
// @expect kfree_s: Bad obj 00000000
// @expect kfree_s: Bad obj 8
// @expect kmem_free: Either bad obj addr or double free
//
// @expect Trying to vfree() bad address
// @expect Trying to vfree() nonexistent vm area
//
// @expect change_pte_range: bad pmd (00000bad)
// @expect zap_pte_range: bad pmd (00000bad)
// @expect free_one_pmd: bad directory entry 00000bad
// @expect forget_pte: old mapping existed!
// @expect hm, busy page invalidated?
//
// @expect map count=32767
// @expect swap_free: Trying to free nonexistent swap-page
// @expect swap_free: offset exceeds max
// @expect swap_free: swap-space map bad
// @expect unused page
// @reject try_to_unuse

#include "support/memory.h"

TEST_CASE(pages)
{
    CHECK_EQ(load_module("page_allocator"), 0);
}

TEST_CASE(objects)
{
    CHECK_EQ(load_module("object_caches"), 0);
}

TEST_CASE(mapped_buffers)
{
    CHECK_EQ(load_module("mapped_buffers"), 0);
}

TEST_CASE(page_tables)
{
    CHECK_EQ(load_module("page_tables"), 0);
}

TEST_CASE(swap_slots)
{
    write_swap_header("/dev/ram1", 300, 5);
    REQUIRE_EQ(sys::swapon("/dev/ram1", 0), 0);
    CHECK_EQ(load_module("swap_slots"), 0);
    CHECK_EQ(used_swap(), 4, "the saturated slot");
    CHECK_EQ(sys::swapoff("/dev/ram1"), 0);
}
