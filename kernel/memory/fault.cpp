// Serving page faults: fresh pages, pages of files, copies on write, and pages from swap.
//
// Each path may sleep before it can fill the entry. If the entry has changed by then, it reports
// success without touching it, and the access faults again if it must.
//
// The kernel's view of a page is flushed before the page is mapped, so that the cache never holds
// two versions of it.

#include "areas.h"
#include "core/printk.h"
#include "core/signal.h"
#include "cpu_board/cache.h"
#include "cpu_board/tlb.h"
#include "memory/page_walk.h"
#include "swap_cache.h"

namespace {

struct page_fault {
    task_record& task;
    vm_area_struct& area;
    address_t address; // of the page
    bool write;
    page_entry& entry;
    page_entry seen; // what the entry held at first

    bool overtaken() const { return entry != seen; }

    page_entry mapping(address_t page) const { return page_entry::for_page(page, area.page_prot); }

    // The entry takes over the caller's use of the page.
    void install(page_entry mapped) const
    {
        flush_page_to_ram(mapped.page());
        entry = mapped;
    }
};

page_entry written(page_entry entry)
{
    return entry.made_writable().made_dirty();
}

// Keeps stores away from a page of which a private area has no copy of its own.
page_entry protected_if_borrowed(const vm_area_struct& area, page_entry entry)
{
    bool borrowed = entry.maps_ram() && page_at(entry.page()).count > 1 && !area.has(AREA_SHARED);
    return borrowed ? entry.write_protected() : entry;
}

bool fault_anonymous_page(const page_fault& fault)
{
    if (!fault.write) {
        fault.entry = fault.mapping(zero_page_for(fault.address)).write_protected();
        return true;
    }

    owned_page page = owned_page::allocate_zeroed(ALLOC_USER);
    if (!page)
        return false;
    if (!fault.overtaken()) {
        ++fault.area.mm->rss;
        ++fault.task.min_flt;
        fault.install(written(fault.mapping(page.release())));
    }
    return true;
}

bool fault_no_page(const page_fault& fault)
{
    vm_area_struct& area = fault.area;
    auto nopage = area.operation(&vm_area_ops::nopage);
    if (!nopage)
        return fault_anonymous_page(fault);

    bool private_copy = fault.write && !area.has(AREA_SHARED);
    owned_page page = owned_page::adopt(nopage(area, fault.address, private_copy));
    if (!page)
        return false;
    if (!fault.overtaken()) {
        ++area.mm->rss;
        ++fault.task.maj_flt;
        page_entry entry = fault.mapping(page.release());
        fault.install(fault.write ? written(entry) : protected_if_borrowed(area, entry));
    }
    return true;
}

bool do_wp_page(const page_fault& fault)
{
    owned_page copy = owned_page::allocate(ALLOC_USER);
    if (fault.overtaken())
        return true;
    if (!fault.seen.maps_ram()) {
        printk("do_wp_page: bogus page at address %08lx (%08lx)\n", fault.address,
               fault.seen.page());
        send_sig(SIGKILL, fault.task, sent_by::kernel);
        return false;
    }

    ++fault.task.min_flt;
    page_frame& old = page_at(fault.seen.page());
    flush_cache_page(fault.area, fault.address);
    if (claim_sole_use(old)) {
        fault.install(written(fault.seen));
    } else if (!copy) {
        return false;
    } else {
        if (old.has(PAGE_RESERVED))
            ++fault.area.mm->rss;
        if (old.address() == zero_page_for(fault.address)) {
            clear_page(copy.address());
        } else {
            copy_page(copy.address(), old.address());
            flush_page_to_ram(old.address());
        }
        fault.install(written(fault.mapping(copy.release())));
        drop_reference(old);
    }
    tlb_invalidate_page(fault.area, fault.address);
    return true;
}

void swap_in_page(const page_fault& fault)
{
    swap_entry slot = fault.seen.bits;
    ref<page_frame> page = swap_cache_lookup(slot);
    if (!page) {
        swap_read_around(slot);
        if (!fault.overtaken())
            page = swap_cache_read(slot, true);
    }
    if (fault.overtaken()) {
        if (page)
            release_page_and_swap_cache(std::move(page));
        return;
    }

    swap_free(slot);
    if (!page) {
        fault.install(bad_page_entry());
        kill_task_no_memory(fault.task);
        return;
    }

    ++fault.area.mm->rss;
    ++fault.task.min_flt;
    bool own = fault.write && claim_sole_use(*page);
    page_entry entry = swapped_in_entry(*page.release(), fault.area.page_prot);
    fault.install(own ? written(entry) : entry);
}

void fault_swap_page(const page_fault& fault)
{
    vm_area_struct& area = fault.area;
    auto swapin = area.operation(&vm_area_ops::swapin);
    if (!swapin)
        return swap_in_page(fault);

    page_entry entry = swapin(area, area.offset_of(fault.address), fault.seen.bits);
    if (fault.overtaken())
        return free_pages(entry.page(), 0);
    ++area.mm->rss;
    ++fault.task.maj_flt;
    fault.install(protected_if_borrowed(area, entry));
}

bool fault_present_page(page_fault& fault)
{
    fault.seen = fault.seen.made_young();
    if (fault.write && fault.seen.writable())
        fault.seen = fault.seen.made_dirty();
    fault.entry = fault.seen;
    tlb_invalidate_page(fault.area, fault.address);
    return !fault.write || fault.seen.writable() || do_wp_page(fault);
}

} // namespace

bool resolve_mm_fault(task_record& task, vm_area_struct& area, address_t address, bool write)
{
    page_entry* entry = pte_alloc(area.mm->page_dir->slot_for(address), address);
    if (!entry)
        return false;

    page_fault fault{task, area, page_align_down(address), write, *entry, *entry};
    bool served = true;
    if (entry->present())
        served = fault_present_page(fault);
    else if (entry->empty())
        served = fault_no_page(fault);
    else
        fault_swap_page(fault);

    if (served)
        tlb_update_entry(area, address);
    return served;
}

void fault_in_area(task_record& task, vm_area_struct& area, address_t start, address_t end)
{
    for (address_t address = start; address < end; address += PAGE_SIZE)
        resolve_mm_fault(task, area, address, area.has(AREA_WRITE));
}

void fault_in_range(address_t start, address_t end)
{
    if (vm_area_struct* area = find_vma(current->mm, start))
        fault_in_area(*current, *area, start, end);
}

void kill_task_no_memory(task_record& task)
{
    printk("\nOut of memory for %s.\n", task.comm);
    force_sig(SIGKILL, task);
}
