// Filling, sharing and emptying the page tables of whole ranges.
//
// An entry holds one use of its page or one reference to its swap slot. Emptying never sleeps, so
// no task can run between the flushes and reach a page that is already freed.

#include "areas.h"
#include "core/printk.h"
#include "core/task.h"
#include "cpu_board/cache.h"
#include "cpu_board/tlb.h"
#include "lib/string.h"
#include "memory/page_cache.h"
#include "memory/page_walk.h"
#include "memory/reclaim.h"
#include "swap_cache.h"
#include "vfs/file.h"

#include <algorithm>

pagetable_cache_marks pagetable_cache = {.low = 25, .high = 50};

namespace {

// Returns the entry for the child, and protects the parent's if a store has to copy.
page_entry share_entry(mm_struct& child, const vm_area_struct& area, page_entry& entry)
{
    page_frame* page = counted_page(entry);
    if (!page) {
        if (!entry.empty() && !entry.present())
            swap_duplicate(entry.bits);
        return entry;
    }

    take_reference(*page);
    ++child.rss;
    if (area.has(AREA_SHARED))
        return entry.made_clean().made_old();
    entry = entry.write_protected();
    return entry.made_old();
}

// Sets each entry of a range of the current space to `entry_for(address)`.
template <typename Source>
int fill_range(address_t start, size_t size, Source entry_for)
{
    mm_struct& mm = *current->mm;
    address_t end = start + size;
    flush_cache_range(mm, start, end);

    address_t address = start;
    for (; address < end; address += PAGE_SIZE) {
        page_entry* entry = pte_alloc(mm.page_dir->slot_for(address), address);
        if (!entry)
            break;
        if (!entry->empty()) {
            printk("forget_pte: old mapping existed!\n");
            release_entry(mm, *entry);
        }
        *entry = entry_for(address);
    }
    tlb_invalidate_range(mm, start, end);
    return address < end ? -ENOMEM : 0;
}

// Zeroes a mapped page from `address` to its end. It may be a private copy of the file's page.
void clear_page_tail(vm_area_struct& area, address_t address)
{
    directory_slot& slot = area.mm->page_dir->slot_for(address);
    if (slot.bad()) {
        printk("bad page table directory entry %p:[%lx]\n", &slot, address_of(slot.table));
        slot.clear();
    }
    page_frame* page = counted_page(slot.entry_for(address));
    if (!page)
        return;

    size_t kept = offset_in_page(address);
    flush_cache_page(area, page_align_down(address));
    memset(page->data() + kept, 0, PAGE_SIZE - kept);
    flush_page_to_ram(page->address());
}

void cut_mappings(inode& node, u32 offset)
{
    for (vm_area_struct& area : node.mappings) {
        size_t kept = offset - std::min(offset, area.offset);
        if (kept >= area.size())
            continue;

        address_t cut = area.start + kept;
        if (offset_in_page(cut) != 0)
            clear_page_tail(area, cut);
        cut = page_align_up(cut);
        unmap_pages(*area.mm, cut, area.end - cut);
    }
}

} // namespace

void discard_bad_slot(directory_slot& slot, const char* complaint)
{
    printk("%s (%08lx)\n", complaint, address_of(slot.table));
    slot.clear();
}

void release_entry(mm_struct& mm, page_entry& entry)
{
    page_entry old = std::exchange(entry, {});
    if (page_frame* page = counted_page(old)) {
        uncount_resident_page(mm);
        release_page_and_swap_cache(ref<page_frame>::adopt(page));
    } else if (!old.present()) {
        release_slot_and_swap_cache(old.bits);
    }
}

void zap_address_range(mm_struct& mm, address_t address, size_t size)
{
    for_each_entry(*mm.page_dir, address, page_align_up(address + size), "zap_pte_range: bad pmd",
                   [&](page_entry& entry, address_t) { release_entry(mm, entry); });
}

void unmap_pages(mm_struct& mm, address_t address, size_t size)
{
    flush_cache_range(mm, address, address + size);
    zap_address_range(mm, address, size);
    tlb_invalidate_range(mm, address, address + size);
}

int copy_area_page_tables(mm_struct& child, const vm_area_struct& area)
{
    mm_struct& parent = *area.mm;
    auto copy_table = [&](std::span<page_entry> entries, address_t address) {
        page_entry* copy = pte_alloc(child.page_dir->slot_for(address), address);
        if (!copy)
            return true;
        for (page_entry& entry : entries)
            *copy++ = share_entry(child, area, entry);

        // Other tasks of the parent's space may run while the next table is allocated.
        if (parent.users > 1) {
            flush_cache_mm(parent);
            tlb_invalidate_mm(parent);
        }
        return false;
    };
    bool failed = for_each_table(*parent.page_dir, area.start, area.end, "copy_pte_range: bad pmd",
                                 copy_table);
    return failed ? -ENOMEM : 0;
}

void clear_page_tables(mm_struct& mm, unsigned first, unsigned count)
{
    for (directory_slot& slot : std::span{mm.page_dir->slots + first, count}) {
        if (slot.empty())
            continue;
        if (slot.bad())
            printk("free_one_pmd: bad directory entry %08lx\n", address_of(slot.table));
        else
            page_table_free(*slot.table);
        slot.clear();
    }
    trim_pagetable_cache();
}

void free_unused_page_tables(mm_struct& mm, address_t start, address_t end)
{
    start = align_down(start, SLOT_SPAN);
    end = align_up(end, SLOT_SPAN);
    if (find_overlapping_area(mm, start, start + SLOT_SPAN))
        start += SLOT_SPAN;
    if (find_overlapping_area(mm, end - SLOT_SPAN, end))
        end -= SLOT_SPAN;
    if (start < end)
        clear_page_tables(mm, slot_index(start), slot_index(end - start));
}

void trim_pagetable_cache()
{
    pgtable_quicklist_trim(pagetable_cache.low, pagetable_cache.high);
}

int map_range_to_zero_page(address_t address, size_t size, page_protection protection)
{
    return fill_range(address, size, [&](address_t at) {
        return page_entry::for_page(zero_page_for(at), protection).write_protected();
    });
}

int remap_page_range(address_t address, address_t physical, size_t size, page_protection protection)
{
    return fill_range(address, size, [&](address_t at) {
        auto entry = page_entry::for_physical(physical + (at - address), protection);
        return counted_page(entry) ? page_entry{} : entry;
    });
}

address_t put_dirty_page(task_record& task, address_t page, address_t address)
{
    owned_page given = owned_page::adopt(page);
    if (!page_in_ram(page))
        printk("put_dirty_page: trying to put page %08lx at %08lx\n", page, address);
    else if (page_at(page).count != 1)
        printk("mem_map disagrees with %08lx at %08lx\n", page, address);

    page_entry* entry = pte_alloc(task.mm->page_dir->slot_for(address), address);
    if (!entry) {
        kill_task_no_memory(task);
        return 0;
    }
    if (!entry->empty()) {
        printk("put_dirty_page: pte %08x already exists\n", entry->bits);
        return 0;
    }
    flush_page_to_ram(page);
    *entry = page_entry::for_page(page, PAGE_WRITTEN);
    return given.release();
}

void vmtruncate(inode& node, u32 offset)
{
    // A device's size says nothing about its mappings, which may be anybody's private memory.
    if (!node.is_regular())
        return truncate_inode_pages(node, offset);

    // Emptying the cache sleeps. Reclaim must find no store beyond the end meanwhile, since its
    // owner would get SIGBUS; and private areas may fault on pages that have yet to go.
    cut_mappings(node, offset);
    truncate_inode_pages(node, offset);
    cut_mappings(node, offset);
}
