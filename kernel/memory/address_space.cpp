// Whole address spaces: how they are made, copied for a child, and torn down.

#include "areas.h"
#include "core/printk.h"
#include "core/task.h"
#include "cpu_board/cache.h"
#include "cpu_board/tlb.h"
#include "vfs/file.h"

constinit mm_struct boot_mm{.page_dir = &kernel_page_dir};
constinit list<mm_struct, &mm_struct::space_link> address_spaces;

namespace {

slab_cache<vm_area_struct> area_cache;
slab_cache<mm_struct> space_cache;

void free_page_tables(mm_struct& mm)
{
    if (mm.page_dir == &kernel_page_dir)
        printk("<3>free_page_tables: Trying to free kernel pgd\n");
    else if (mm.page_dir)
        page_dir_free(*mm.page_dir);
}

// The copy joins the child before its pages do, so that truncation and swapoff can find them, and
// so that a failure leaves a space that can be torn down as any other.
bool inherit_area(mm_struct& child, vm_area_struct& original)
{
    vm_area_struct* area = blank_area(child).release();
    if (!area)
        return false;
    copy_area(*area, original, original.start, original.start, original.end);
    area->flags &= ~AREA_LOCKED;

    child.areas.push_back(*area);
    ++child.area_count;
    if (area->file) {
        if (area->has(AREA_DENYWRITE))
            --area->file->inode().write_count;
        area->share_link.link_after(original.share_link);
    }
    return copy_area_page_tables(child, original) == 0;
}

bool inherit_areas(mm_struct& child, mm_struct& parent)
{
    for (vm_area_struct& area : parent.areas)
        if (!inherit_area(child, area))
            return false;
    child.total_vm = parent.total_vm;
    if (child.area_count >= AREA_TREE_THRESHOLD)
        rebuild_area_tree(child);
    return true;
}

} // namespace

owned_area make_area(mm_struct& mm, address_t start, address_t end, u16 flags)
{
    owned_area area{area_cache.make(ALLOC_KERNEL)};
    if (area) {
        area->mm = &mm;
        area->start = start;
        area->end = end;
        area->flags = flags;
        area->page_prot = protection_for(flags);
    }
    return area;
}

void free_area(vm_area_struct* area)
{
    area_cache.destroy(area);
}

mm_struct* make_empty_address_space()
{
    const program_layout& layout = *current->mm;
    auto mm = ref<mm_struct>::adopt(space_cache.make(ALLOC_KERNEL, layout));
    if (!mm)
        return nullptr;
    address_spaces.push_back(*mm);
    mm->page_dir = page_dir_alloc();
    return mm->page_dir ? mm.release() : nullptr;
}

mm_struct* copy_address_space()
{
    auto child = ref<mm_struct>::adopt(make_empty_address_space());
    if (!child)
        return nullptr;

    mm_struct& parent = *current->mm;
    flush_cache_mm(parent);
    bool complete = inherit_areas(*child, parent);
    tlb_invalidate_mm(parent);
    return complete ? child.release() : nullptr;
}

void exit_mmap(mm_struct& mm)
{
    mm.area_tree = nullptr;

    // Saving a shared mapping may sleep, so each area stays where swapoff finds it until it is
    // empty.
    while (vm_area_struct* area = mm.areas.front()) {
        if (auto unmap = area->operation(&vm_area_ops::unmap))
            unmap(*area, area->start, area->size());
        zap_address_range(mm, area->start, area->size());
        unlink_area(*area);
        destroy_area(*area);
    }
    mm.rss = mm.total_vm = mm.locked_vm = 0;
    if (mm.area_count != 0)
        printk("exit_mmap: map count is %d\n", mm.area_count);
    if (mm.page_dir)
        clear_page_tables(mm, 0, USER_DIRECTORY_SLOTS);
}

void memory_context_put(mm_struct& mm)
{
    if (--mm.users != 0)
        return;
    flush_cache_mm(mm);
    exit_mmap(mm);
    free_page_tables(mm);
    mm.space_link.unlink();
    space_cache.destroy(&mm);
}

BOOT_CODE void vma_init()
{
    if (!area_cache.create("vm_area_struct"))
        panic("vma_init: Cannot alloc vm_area_struct cache.");
    if (!space_cache.create("mm_struct"))
        panic("vma_init: Cannot alloc mm_struct cache.");
}
