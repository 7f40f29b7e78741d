// Kernel buffers that are contiguous only in the mapped segment. An unmapped guard page follows
// each, so that an overrun faults.

#include "memory/vmalloc.h"

#include "core/printk.h"
#include "cpu_board/cache.h"
#include "cpu_board/tlb.h"
#include "cpu_board/user_access.h"
#include "memory/page_walk.h"
#include "memory/slab.h"

#include <algorithm>

namespace {

struct vmalloc_area {
    address_t start;
    address_t end; // where the guard page starts
    list_link link = {};
    bool ready = false; // all of its pages are mapped
};

// In address order.
constinit list<vmalloc_area, &vmalloc_area::link> vmalloc_areas;

// Claims the first gap that is large enough.
vmalloc_area* get_vmalloc_area(size_t size)
{
    owned<vmalloc_area> area = make_owned<vmalloc_area>(ALLOC_KERNEL);
    if (!area)
        return nullptr;

    address_t place = VMALLOC_START;
    vmalloc_area* next = vmalloc_areas.front();
    for (; next && place + size >= next->start; next = vmalloc_areas.after(*next))
        place = next->end + PAGE_SIZE;
    if (place > VMALLOC_END - size)
        return nullptr;

    area->start = place;
    area->end = place + size;
    if (next)
        area->link.link_before(next->link);
    else
        vmalloc_areas.push_back(*area);
    return area.release();
}

bool map_vmalloc_page(address_t address)
{
    directory_slot& slot = kernel_page_dir.slot_for(address);
    page_table* old_table = slot.table;
    page_entry* entry = pte_alloc_kernel(slot, address);
    if (!entry)
        return false;
    if (slot.table != old_table)
        publish_kernel_slot(slot_index(address));

    if (!entry->empty())
        printk("alloc_area_pte: page already exists\n");
    address_t page = __get_free_pages(ALLOC_KERNEL, 0);
    if (!page)
        return false;

    // What the page's last user left in the cache must not be written back over the new contents.
    flush_page_to_ram(page);
    *entry = page_entry::for_page(page, PAGE_KERNEL);
    return true;
}

bool map_vmalloc_range(address_t start, address_t end)
{
    flush_cache_all();
    for (address_t address = start; address < end; address += PAGE_SIZE)
        if (!map_vmalloc_page(address))
            return false;
    tlb_invalidate_all();
    return true;
}

void unmap_vmalloc_range(address_t start, address_t end)
{
    flush_cache_all();
    for_each_entry(kernel_page_dir, start, end, "free_area_pte: bad pmd",
                   [](page_entry& entry, address_t) {
                       page_entry old = std::exchange(entry, {});
                       if (old.present())
                           free_pages(old.page(), 0);
                       else
                           printk("Whee.. Swapped out page in kernel page table\n");
                   });
    tlb_invalidate_all();
}

// The first usable buffer that ends above `address`.
vmalloc_area* find_vmalloc_area(address_t address)
{
    for (vmalloc_area& area : vmalloc_areas)
        if (area.ready && area.end > address)
            return &area;
    return nullptr;
}

} // namespace

[[gnu::noinline]] void* vmalloc(size_t size)
{
    size = page_align_up(size);
    if (size == 0 || size / PAGE_SIZE > max_mapnr)
        return nullptr;
    vmalloc_area* area = get_vmalloc_area(size);
    if (!area)
        return nullptr;

    void* buffer = pointer_to(area->start);
    area->ready = map_vmalloc_range(area->start, area->end);
    if (area->ready)
        return buffer;
    vfree(buffer);
    return nullptr;
}

void vfree(const void* buffer)
{
    if (!buffer)
        return;
    if (offset_in_page(address_of(buffer)) != 0) {
        printk("Trying to vfree() bad address (%p)\n", buffer);
        return;
    }
    for (vmalloc_area& area : vmalloc_areas) {
        if (area.start == address_of(buffer)) {
            area.link.unlink();
            unmap_vmalloc_range(area.start, area.end + PAGE_SIZE);
            kmalloc_delete(&area);
            return;
        }
    }
    printk("Trying to vfree() nonexistent vm area (%p)\n", buffer);
}

long read_vmalloc_space(user_ptr<char> buffer, address_t address, size_t count)
{
    // A fault on the user's buffer may sleep while ours is freed, so each piece is looked up anew
    // and passes through the stack.
    char piece[128];
    size_t done = 0;
    while (done < count) {
        vmalloc_area* area = find_vmalloc_area(address);
        if (!area)
            break;

        size_t length, missed;
        if (address < area->start) {
            length = std::min<size_t>(count - done, area->start - address);
            missed = user_clear(buffer + done, length);
        } else {
            length = std::min<size_t>({count - done, area->end - address, sizeof piece});
            std::copy_n(pointer_to<char>(address), length, piece);
            missed = user_copy_out(buffer + done, piece, length);
        }
        if (missed)
            return -EFAULT;
        done += length;
        address += length;
    }
    return static_cast<long>(done);
}
