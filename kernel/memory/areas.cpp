// The areas of an address space: finding, inserting, splitting, merging and growing them.
//
// An area that maps a file is among its inode's mappings for as long as it is in a space, and all
// that time holds the inode's write denial if it has `AREA_DENYWRITE`.

#include "areas.h"

#include "core/printk.h"
#include "core/task.h"
#include "vfs/file.h"

namespace {

vm_area_struct* search_list(mm_struct& mm, address_t address)
{
    for (vm_area_struct& area : mm.areas)
        if (area.end > address)
            return &area;
    return nullptr;
}

vm_area_struct* search_tree(vm_area_struct* node, address_t address)
{
    vm_area_struct* found = nullptr;
    while (node) {
        if (node->end <= address) {
            node = node->tree_right;
        } else {
            found = node;
            if (node->start <= address)
                break;
            node = node->tree_left;
        }
    }
    return found;
}

area_neighbours neighbours_of(mm_struct& mm, address_t address, const char* caller)
{
    if (!mm.area_tree) {
        vm_area_struct* above = search_list(mm, address);
        return {above ? mm.areas.before(*above) : mm.areas.back(), above};
    }
    area_neighbours found = search_area_tree(mm.area_tree, address);
    if ((found.below ? found.below->next() : mm.areas.front()) != found.above)
        printk("%s: tree inconsistent with list\n", caller);
    return found;
}

bool can_merge(const vm_area_struct& low, const vm_area_struct& high)
{
    if (low.end != high.start || low.flags != high.flags || low.file != high.file ||
        low.operations != high.operations || low.private_word != high.private_word)
        return false;
    bool maps_object = low.file || low.has(AREA_SHM);
    return !maps_object || low.offset_of(low.end) == high.offset;
}

void absorb(vm_area_struct& low, vm_area_struct& high)
{
    unlink_area(high);
    low.end = high.end;

    // Its owner is told of the close of an area that covers nothing any more.
    high.offset = high.offset_of(high.end);
    high.start = high.end;
    destroy_area(high);
}

// Returns the upper part.
vm_area_struct& split_area(vm_area_struct& area, address_t at, owned_area spare)
{
    vm_area_struct& upper = *spare.release();
    copy_area(upper, area, at, at, std::exchange(area.end, at));
    insert_vm_struct(*area.mm, upper);
    return upper;
}

bool within_limit(unsigned resource, unsigned long pages, size_t growth)
{
    return u64{pages} * PAGE_SIZE + growth <= current->rlim[resource].current;
}

} // namespace

page_protection protection_for(u16 area_flags)
{
    // The processor cannot forbid reading what may be written or run. Private pages start out
    // read-only, so that the first store makes the copy.
    if (!(area_flags & AREA_ACCESS))
        return PAGE_NONE;
    return area_flags & AREA_SHARED && area_flags & AREA_WRITE ? PAGE_SHARED : PAGE_READONLY;
}

vm_area_struct* find_vma(mm_struct* mm, address_t address)
{
    if (!mm)
        return nullptr;
    vm_area_struct* area = mm->last_found;
    if (area && area->start <= address && address < area->end)
        return area;

    area = mm->area_tree ? search_tree(mm->area_tree, address) : search_list(*mm, address);
    if (area)
        mm->last_found = area;
    return area;
}

vm_area_struct* find_vma_prev(mm_struct* mm, address_t address, vm_area_struct*& previous)
{
    area_neighbours found = mm ? neighbours_of(*mm, address, "find_vma_prev") : area_neighbours{};
    previous = found.below;
    return found.above;
}

void insert_vm_struct(mm_struct& mm, vm_area_struct& area)
{
    if (vm_area_struct* below = neighbours_of(mm, area.start, "insert_vm_struct").below)
        area.link.link_after(below->link);
    else
        mm.areas.push_front(area);

    ++mm.area_count;
    if (mm.area_tree)
        area_tree_insert(mm.area_tree, area);
    else if (mm.area_count >= AREA_TREE_THRESHOLD)
        rebuild_area_tree(mm);

    if (area.file) {
        inode& mapped = area.file->inode();
        if (area.has(AREA_DENYWRITE))
            --mapped.write_count;
        mapped.mappings.push_front(area);
    }
}

void unlink_area(vm_area_struct& area)
{
    mm_struct& mm = *area.mm;
    if (mm.area_tree)
        area_tree_remove(mm.area_tree, area);
    area.link.unlink();
    mm.last_found = nullptr;
    --mm.area_count;
}

void destroy_area(vm_area_struct& area)
{
    if (auto close = area.operation(&vm_area_ops::close))
        close(area);
    if (area.file) {
        if (area.has(AREA_DENYWRITE))
            ++area.file->inode().write_count;
        area.share_link.unlink();
    }
    free_area(&area);
}

void copy_area(vm_area_struct& blank, const vm_area_struct& original, address_t source,
               address_t start, address_t end)
{
    blank.start = start;
    blank.end = end;
    blank.page_prot = original.page_prot;
    blank.flags = original.flags;
    blank.operations = original.operations;
    blank.offset = original.offset_of(source);
    blank.file = ref{original.file};
    blank.private_word = original.private_word;
    if (auto open = blank.operation(&vm_area_ops::open))
        open(blank);
}

vm_area_struct* isolate_range(vm_area_struct& area, address_t start, address_t end)
{
    owned_area for_start, for_end;
    if (start > area.start && !(for_start = blank_area(*area.mm)))
        return nullptr;
    if (end < area.end && !(for_end = blank_area(*area.mm)))
        return nullptr;

    if (for_end)
        split_area(area, end, std::move(for_end));
    return for_start ? &split_area(area, start, std::move(for_start)) : &area;
}

void merge_adjacent_areas(mm_struct& mm, address_t start, address_t end)
{
    vm_area_struct* low;
    vm_area_struct* first = find_vma_prev(&mm, start, low);
    if (!low)
        low = first;

    while (low && low->start < end) {
        vm_area_struct* high = low->next();
        if (high && can_merge(*low, *high))
            absorb(*low, *high);
        else
            low = high;
    }
}

void count_area_pages(const vm_area_struct& area, long bytes)
{
    area.mm->total_vm += bytes >> PAGE_SHIFT;
    if (area.has(AREA_LOCKED))
        area.mm->locked_vm += bytes >> PAGE_SHIFT;
}

void add_area(owned_area added)
{
    vm_area_struct& area = *added.release();
    mm_struct& mm = *area.mm;
    address_t start = area.start;
    address_t end = area.end;
    bool locked = area.has(AREA_LOCKED);

    count_area_pages(area, static_cast<long>(area.size()));
    insert_vm_struct(mm, area);
    merge_adjacent_areas(mm, start, end);
    if (locked)
        fault_in_range(start, end);
}

bool within_address_limit(const mm_struct& mm, size_t growth)
{
    return within_limit(RLIMIT_AS, mm.total_vm, growth);
}

bool within_lock_limit(const mm_struct& mm, size_t growth)
{
    return within_limit(RLIMIT_MEMLOCK, mm.locked_vm, growth);
}

bool grow_stack_area(vm_area_struct& area, address_t address)
{
    address = page_align_down(address);
    size_t growth = area.start - address;
    if (!area.has(AREA_GROWSDOWN) || area.end - address > current->rlim[RLIMIT_STACK].current ||
        !within_address_limit(*area.mm, growth))
        return false;

    area.start = address;
    area.offset -= growth;
    count_area_pages(area, static_cast<long>(growth));
    return true;
}

vm_area_struct* find_area_extending_stack(address_t address, task_record& task)
{
    vm_area_struct* area = find_vma(task.mm, address);
    if (!area || area->start <= address)
        return area;

    address_t old_start = area->start;
    if (!grow_stack_area(*area, address))
        return nullptr;
    if (area->has(AREA_LOCKED))
        fault_in_area(task, *area, area->start, old_start);
    return area;
}
