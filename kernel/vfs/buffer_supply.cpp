// Where buffers come from and go to: pages carved into blocks, and the heads that describe them.
//
// Some spare heads are kept for page I/O, which has to go on when there is no memory, because it is
// what frees some.

#include "buffer_lists.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "filesystems/block.h"
#include "memory/page_cache.h"
#include "memory/slab.h"
#include "vfs/buffer_flush.h"
#include "vfs/page_buffers.h"

#include <bit>

unsigned long buffer_only_memory;

namespace {

constexpr unsigned RESERVED_HEADS = 2 * MAX_BUFFERS_PER_PAGE;
constexpr unsigned MAX_SPARE_HEADS = RESERVED_HEADS + 20;

slab_cache<buffer_head> head_cache;
constinit buffer_queue spare_heads;
unsigned spare_head_count;
constinit wait_head buffer_wait; // for spare heads

constinit buffer_queue free_lists[PAGE_SHIFT - SECTOR_SHIFT + 1];

buffer_queue& free_list_of(unsigned size)
{
    return free_lists[std::countr_zero(size) - SECTOR_SHIFT];
}

buffer_head* take_spare_head()
{
    buffer_head* head = spare_heads.pop_front();
    if (head)
        --spare_head_count;
    return construct_in<buffer_head>(head);
}

buffer_head* take_buffer_head(unsigned mask, bool for_page_io)
{
    if (spare_head_count > RESERVED_HEADS)
        return take_spare_head();
    if (buffer_head* head = head_cache.make(mask))
        return head;
    return for_page_io ? take_spare_head() : nullptr;
}

void park_buffer_head(buffer_head& head)
{
    if (spare_head_count == MAX_SPARE_HEADS)
        return head_cache.destroy(&head);
    spare_heads.push_front(head);
    ++spare_head_count;
}

// The ring may be incomplete, and end in null.
void park_ring(buffer_head* first)
{
    for (buffer_head* head = first; head;) {
        buffer_head* next = head->this_page;
        park_buffer_head(*head);
        head = next == first ? nullptr : next;
    }
    if (buffer_wait.has_sleepers())
        wake_sleepers(buffer_wait);
}

void unexpected_buffer_io_done(buffer_head& buffer, bool uptodate)
{
    buffer_io_done(buffer, uptodate);
    bug();
}

// Returns false, and leaves the page without buffers, when heads run out.
bool make_page_buffers(page_frame& page, dev_t device, unsigned size, unsigned mask,
                       bool for_page_io)
{
    buffer_head* first = nullptr;
    buffer_head* last = nullptr;
    for (u8 *start = page.data(), *data = start + PAGE_SIZE; data != start;) {
        buffer_head* head = take_buffer_head(mask, for_page_io);
        if (!head) {
            park_ring(first);
            return false;
        }
        data -= size;
        head->data = data;
        head->size = size;
        head->device = device;
        head->completion = unexpected_buffer_io_done;
        head->this_page = std::exchange(first, head);
        if (!last)
            last = head;
    }
    last->this_page = first;
    page.buffers = first;
    take_reference(page);
    return true;
}

bool grow_buffers(unsigned size, unsigned mask)
{
    ref<page_frame> page = allocate_page(mask);
    if (!page || !make_page_buffers(*page, FREE_BUFFER, size, mask, false))
        return false;
    for (buffer_head& buffer : buffer_ring{page->buffers})
        free_list_of(size).push_back(buffer);
    count_as_buffer_memory(*page);
    return true;
}

// Bounded, because heads may also come from memory that is freed, and that wakes nobody.
void wait_for_spare_heads()
{
    task_queue_run(tq_disk);
    if (spare_head_count < MAX_BUFFERS_PER_PAGE)
        sleep_on_timeout(buffer_wait, 1);
}

// Whether nobody uses the buffers of a ring and they hold nothing unwritten.
bool are_idle(buffer_head* ring)
{
    compiler_barrier();
    for (const buffer_head& buffer : buffer_ring{ring}) {
        if (buffer.count != 0 || buffer.dirty || buffer.locked)
            return false;
    }
    return true;
}

} // namespace

buffer_head* take_free_buffer(unsigned size)
{
    if (!is_valid_block_size(size)) {
        printk("VFS: grow_buffers: size = %d\n", size);
        bug();
    }
    return free_list_of(size).pop_front();
}

void replenish_free_list(unsigned size)
{
    if (grow_buffers(size, ALLOC_BUFFER))
        return;
    wake_kflushd(true);
    yield_processor();

    // The caller can neither fail nor be killed, and may itself hold the memory that is missing. So
    // it borrows from the reserve, which gets the page back once the buffers are clean.
    if (free_list_of(size).empty())
        grow_buffers(size, ALLOC_BUFFER | ALLOC_MEDIUM);
}

void free_buffer(buffer_head& buffer)
{
    unlink_buffer(buffer);
    buffer.device = FREE_BUFFER;
    buffer.uptodate = buffer.dirty = buffer.requested = buffer.mapped = buffer.deferred = false;
    buffer.needs_no_room = false;
    free_list_of(buffer.size).push_back(buffer);
}

void attach_empty_buffers(page_frame& page, dev_t device, unsigned size)
{
    bug_if(page.buffers || !is_valid_block_size(size));
    while (!make_page_buffers(page, device, size, ALLOC_BUFFER, true))
        wait_for_spare_heads();
}

void count_as_buffer_memory(page_frame& page)
{
    if (!std::exchange(page.buffers->counted, true))
        buffer_only_memory += PAGE_SIZE;
}

bool release_page_buffers(page_frame& page)
{
    if (!are_idle(page.buffers)) {
        too_many_dirty = true;
        wake_kflushd(false);
        return false;
    }

    for (buffer_head& buffer : buffer_ring{page.buffers})
        unlink_buffer(buffer);
    if (page.buffers->counted)
        buffer_only_memory -= PAGE_SIZE;
    park_ring(std::exchange(page.buffers, nullptr));
    drop_reference(page);
    return true;
}

void release_buffers(dev_t device)
{
    for_each_buffer(buffer_list::clean, device, [](buffer_head& buffer) {
        page_frame& page = page_at(address_of(buffer.data));
        if (page.inode || !are_idle(page.buffers) || !try_lock_page(page))
            return true;
        ref<page_frame> use{&page};
        release_page_buffers(page);
        unlock_page(page);
        return true;
    });
    kmem_cache_shrink(head_cache.get());
}

BOOT_CODE void buffer_supply_boot_setup()
{
    if (!head_cache.create("buffer_head"))
        panic("Cannot create buffer head SLAB cache\n");

    // Memory may well run out before any head has been given back.
    while (spare_head_count < RESERVED_HEADS) {
        buffer_head* head = head_cache.make(ALLOC_ATOMIC);
        if (!head)
            break;
        park_buffer_head(*head);
    }
}
