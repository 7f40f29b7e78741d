// The page cache itself: its hash, the page lock, and adding and removing an inode's pages.
//
// Only tasks change the hash and the inodes' lists. A page cannot leave them while it is locked by
// somebody else, so whoever has slept for a lock checks that the page still has its inode.

#include "cached_pages.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "cpu_board/cache.h"
#include "filesystems/block.h"
#include "lib/string.h"
#include "vfs/page_buffers.h"

#include <bit>

page_chain* page_hash_table;
unsigned page_hash_bits;
unsigned long page_cache_size;

namespace {

// The cache's and the caller's.
constexpr int USES_OF_IDLE_PAGE = 2;

page_frame* search_chain(page_chain& chain, const inode& node, u32 offset)
{
    for (page_frame& page : chain) {
        if (page.inode == &node && page.offset == offset) {
            page.set(PAGE_REFERENCED);
            return &page;
        }
    }
    return nullptr;
}

// Locks each of the inode's pages that is `wanted` and calls `act`, which may sleep and may then
// remove the page. The walk starts again only if it has lost its place, so it takes linear time.
template <typename Filter, typename Action>
void for_each_page_locked(inode& node, Filter wanted, Action act)
{
    for (page_frame* next = node.pages.front(); next;) {
        if (!wanted(*next)) {
            next = node.pages.after(*next);
            continue;
        }

        ref<page_frame> page{next};
        page_lock_guard locked{*page};
        if (page->inode != &node) {
            next = node.pages.front();
            continue;
        }
        bool remove = act(*page);
        next = node.pages.after(*page);
        if (remove) {
            remove_page_from_cache(*page);
            drop_reference(*page);
        }
    }
}

// Tells the file system that a locked page holds nothing from `offset` on.
void flush_page(inode& node, page_frame& page, u32 offset)
{
    if (auto flush = node.operation(&inode_operations::flush_page))
        flush(node, page, offset);
}

void clear_tail_of_page(inode& node, u32 start)
{
    u32 offset = page_align_down(start);
    ref<page_frame> page = lookup_and_lock_page(node, offset, page_hash(node, offset));
    if (!page)
        return;

    u32 kept = start - offset;
    flush_page_views(node, *page, ALL_VIEWS);
    memset(page->data() + kept, 0, PAGE_SIZE - kept);
    flush_page_to_ram(page->address());
    flush_page(node, *page, kept);
    unlock_page(*page);
}

} // namespace

bool try_lock_page(page_frame& page)
{
    interrupt_guard masked;
    if (page.has(PAGE_LOCKED))
        return false;
    page.flags |= PAGE_LOCKED;
    page.owner = current;
    return true;
}

void wait_page_unlocked(page_frame& page)
{
    compiler_barrier();
    if (!page.has(PAGE_LOCKED))
        return;

    waiter queued{page.wait};
    for (;;) {
        task_queue_run(tq_disk);
        set_current_state(task_state::uninterruptible);
        if (!page.has(PAGE_LOCKED))
            return;
        schedule();
    }
}

void lock_page_wait(page_frame& page)
{
    while (!try_lock_page(page))
        wait_page_unlocked(page);
}

void unlock_page(page_frame& page)
{
    bug_if(page.owner != current);
    page.owner = nullptr;
    bug_if(!page.test_and_clear(PAGE_LOCKED));
    if (page.wait.has_sleepers())
        wake_sleepers(page.wait);
}

void put_cached_page(address_t address)
{
    page_frame& page = page_at(address);
    unlock_page(page);
    if (page.count != USES_OF_IDLE_PAGE)
        panic("put_cached_page: page count=%d\n", page.count);
    drop_reference(page);
}

ref<page_frame> find_page(inode& node, u32 offset)
{
    return ref{search_chain(page_hash(node, offset), node, offset)};
}

ref<page_frame> lookup_page_wait_unlocked(inode& node, u32 offset, page_chain& chain)
{
    for (;;) {
        ref page{search_chain(chain, node, offset)};
        if (!page || !page->has(PAGE_LOCKED))
            return page;
        wait_page_unlocked(*page);
    }
}

ref<page_frame> lookup_and_lock_page(inode& node, u32 offset, page_chain& chain)
{
    ref<page_frame> page = lookup_page_wait_unlocked(node, offset, chain);
    if (page)
        lock_page_wait(*page);
    return page;
}

void add_page_to_cache(page_frame& page, inode& node, u32 offset)
{
    bug_if(page.buffers);
    {
        interrupt_guard masked;
        page.flags = (page.flags & ~(PAGE_ERROR | PAGE_UPTODATE)) | PAGE_LOCKED | PAGE_REFERENCED;
        ++page.count;
    }
    page.owner = current;
    page.inode = &node;
    page.offset = offset;
    node.pages.push_front(page);
    ++node.cached_pages;
    page_hash(node, offset).push_front(page);
    ++page_cache_size;
}

bool add_to_page_cache_if_absent(page_frame& page, inode& node, u32 offset, page_chain& chain)
{
    if (search_chain(chain, node, offset))
        return true;
    add_page_to_cache(page, node, offset);
    return false;
}

error_or<ref<page_frame>> add_new_page(inode& node, u32 offset)
{
    ref<page_frame> page = allocate_page(ALLOC_USER);
    if (!page)
        return -ENOMEM;
    if (add_to_page_cache_if_absent(*page, node, offset, page_hash(node, offset)))
        return nullptr;
    return page;
}

ref<page_frame> find_or_add_locked_page(inode& node, u32 offset, unsigned mask)
{
    page_chain& chain = page_hash(node, offset);
    for (;;) {
        if (ref<page_frame> page = lookup_and_lock_page(node, offset, chain))
            return page;
        ref<page_frame> page = allocate_page(mask);
        if (!page || !add_to_page_cache_if_absent(*page, node, offset, chain))
            return page;
    }
}

void remove_page_from_cache(page_frame& page)
{
    bug_if(!page.has(PAGE_LOCKED));
    page.link.unlink();
    --page.inode->cached_pages;
    page.hash_link.unlink();
    --page_cache_size;
    page.inode = nullptr;
}

void flush_page_views(inode& node, page_frame& page, u16 area_flags)
{
    bool mapped = false;
    for (vm_area_struct& area : node.mappings) {
        if (!area.has(area_flags))
            continue;
        mapped = true;
        if (u32 distance = page.offset - area.offset; distance < area.size())
            flush_cache_page(area, area.start + distance);
    }
    if (mapped)
        flush_page_to_ram(page.address());
}

void truncate_inode_pages(inode& node, u32 start)
{
    if (offset_in_page(start) != 0)
        clear_tail_of_page(node, start);

    // Pages that were added during a sleep lie behind the walk, and need another.
    for (bool found = true; std::exchange(found, false);) {
        auto beyond = [&](const page_frame& page) { return page.offset >= start; };
        for_each_page_locked(node, beyond, [&](page_frame& page) {
            flush_page(node, page, 0);
            return found = true;
        });
    }
}

namespace {

template <typename Filter>
void drop_inode_pages(inode& node, Filter wanted)
{
    for_each_page_locked(node, wanted, [](page_frame& page) {
        if (page.buffers)
            release_page_buffers(page);
        if (page.count != USES_OF_IDLE_PAGE)
            printk("hm, busy page invalidated? (not necesserily a bug)\n");
        return true;
    });
}

} // namespace

void invalidate_inode_pages(inode& node)
{
    // A caller that holds one of the pages locked must not wait for another: two such callers,
    // each writing its own page back, would wait for each other for ever. It leaves the locked
    // pages, its own among them.
    for (const page_frame& page : node.pages) {
        if (page.has(PAGE_LOCKED) && page.owner == current) {
            invalidate_unlocked_inode_pages(node);
            return;
        }
    }
    // A page under I/O holds what was there before: it is waited for and goes too.
    drop_inode_pages(node, [](const page_frame&) { return true; });
}

void invalidate_unlocked_inode_pages(inode& node)
{
    drop_inode_pages(node, [](const page_frame& page) { return !page.has(PAGE_LOCKED); });
}

int sync_inode_page_buffers(inode& node, u32 start, u32 end)
{
    auto for_each_buffer = [&](auto act) {
        auto in_range = [&](const page_frame& page) {
            return page.buffers && page.offset >= page_align_down(start) && page.offset < end;
        };
        for_each_page_locked(node, in_range, [&](page_frame& page) {
            for (buffer_head& buffer : buffer_ring{page.buffers})
                act(buffer);
            return false;
        });
    };

    for_each_buffer([](buffer_head& buffer) {
        if (buffer.dirty)
            ll_rw_block(block_command::write, buffer);
    });

    int error = 0;
    for_each_buffer([&](buffer_head& buffer) {
        if (write_buffer_now(buffer) != 0)
            error = -EIO;
    });
    return error;
}

BOOT_CODE void page_hash_boot_setup(size_t memory_bytes)
{
    boot_table_block table = allocate_boot_table(memory_bytes / PAGE_SIZE * sizeof(page_chain));
    unsigned long bytes = table.bytes();
    page_hash_bits = std::countr_zero(bytes / sizeof(page_chain));
    printk("Page-cache hash table entries: %d (order: %u, %lu bytes)\n", 1 << page_hash_bits,
           table.order, bytes);
    if (!table.address)
        panic("Failed to allocate page hash table\n");
    page_hash_table = pointer_to<page_chain>(table.address);
    memset(pointer_to(table.address), 0, bytes);
}
