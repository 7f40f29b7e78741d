// Looking into a process's memory: its arguments, its environment, and "mem". Reading never faults
// a page in; it stops at the first that is not there.

#include "private.h"

#include "core/printk.h"
#include "core/scheduler.h"
#include "cpu_board/cache.h"
#include "cpu_board/tlb.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "memory/address_space.h"

namespace {

// Empty for a slot without a table. A corrupt slot is reported with `complaint` and emptied.
page_entry entry_at(mm_struct& mm, address_t address, const char* complaint)
{
    directory_slot& slot = mm.page_dir->slot_for(address);
    if (!slot.empty() && slot.bad()) {
        printk("%s middle entry %08lx\n", complaint, address_of(slot.table));
        slot.clear();
    }
    return slot.entry_for(address);
}

// Copies up to the end of the page, and returns how much that was. Does not sleep.
size_t peek(const task_record& task, address_t address, std::span<char> destination,
            const char* complaint)
{
    mm_struct& mm = *task.mm;
    if (!mm.page_dir) {
        printk("get_phys_addr: pid %d has NULL pgd!\n", task.pid);
        return 0;
    }
    const vm_area_struct* area = find_overlapping_area(mm, address, address + 1);
    page_entry entry = area ? entry_at(mm, address, complaint) : page_entry{};
    if (!entry.present() || !entry.maps_ram())
        return 0;

    // The process's view has to reach memory, and ours must not linger in the cache.
    size_t count = std::min<size_t>(destination.size(), PAGE_SIZE - offset_in_page(address));
    flush_cache_page(*area, address);
    flush_page_to_ram(entry.page());
    memcpy(destination.data(), pointer_to(entry.page() + offset_in_page(address)), count);
    flush_page_to_ram(entry.page());
    return count;
}

// The text ends before the last terminator that can be reached. A process may have overwritten
// the last terminator before `end`; its strings then run on to the next one.
void print_strings(bounded_writer& out, const task_record& task, address_t start, address_t end)
{
    for (address_t next = start; !out.overflowed();) {
        bool past_end = next >= end;
        if (past_end && out.text().ends_with('\0'))
            break;
        char piece[128];
        size_t wanted = past_end ? sizeof piece : std::min<size_t>(sizeof piece, end - next);
        size_t count = peek(task, next, {piece, wanted}, "bad page");
        if (count == 0)
            break;
        std::string_view fetched{piece, count};
        if (size_t zero = fetched.find('\0'); past_end && zero != fetched.npos)
            fetched = fetched.substr(0, zero + 1);
        out.append(fetched);
        next += count;
    }
    size_t last = out.text().rfind('\0');
    out.truncate(last == std::string_view::npos ? 0 : last);
}

task_record* inspectable_task(const inode& node)
{
    task_record* task = task_of(node);
    bool traced = task && (task->flags & task_flag::traced) && task->state == task_state::stopped &&
                  task->parent == current;
    return traced || task == current ? task : nullptr;
}

bool is_readable_at(const task_record& task, s64 position)
{
    if (static_cast<u64>(position) >= USER_SPACE_END)
        return false;
    const vm_area_struct* area = find_overlapping_area(*task.mm, position, position + 1);
    return area && area->has(AREA_READ);
}

long procfs_mem_read(open_file& file, user_ptr<char> buffer, size_t count, s64& position)
{
    owned_page page = owned_page::allocate();
    if (!page)
        return -ENOMEM;

    size_t total = 0;
    long error = 0;
    do {
        const task_record* task = inspectable_task(file.inode());
        error = !task ? -ESRCH : !is_readable_at(*task, position) ? -EACCES : 0;
        if (error || signal_pending())
            break;
        size_t length = peek(*task, position,
                             {page.text(), std::min<size_t>(count - total, PAGE_SIZE)}, "Bad page");
        error = user_copy_out(buffer + total, page.text(), length) ? -EFAULT : 0;
        if (error || length == 0)
            break;
        position += length;
        total += length;
    } while (total < count);
    return total ? static_cast<long>(total) : error;
}

// The area of a source page that can be lent, or null.
vm_area_struct* lendable_area(mm_struct& source, address_t address)
{
    vm_area_struct* area = find_overlapping_area(source, address, address + 1);
    return area && !area->has(AREA_SHM) && !entry_at(source, address, "Bad source page").empty()
               ? area
               : nullptr;
}

int borrow_page(vm_area_struct& area, address_t address, mm_struct& source)
{
    page_entry* borrowed = pte_alloc(area.mm->page_dir->slot_for(address), address);
    if (!borrowed)
        return -ENOMEM;

    address_t from = area.offset_of(address);
    vm_area_struct& lender = *find_vma(&source, from);
    page_entry& lent = source.page_dir->slot_for(from).entry_for(from);
    bool write = area.has(AREA_WRITE);
    while (!lent.present() || (write && !lent.writable())) {
        if (!resolve_mm_fault(*current, lender, from, write))
            return -ENOMEM;
    }

    // A file's page that looked modified to a read-only mapping would be taken for private memory.
    page_frame* page = lent.maps_ram() ? &page_at(lent.page()) : nullptr;
    if (lent.writable() || (page && !page->inode))
        lent = lent.made_dirty();
    *borrowed = lent;
    if (page && !page->has(PAGE_RESERVED)) {
        take_reference(*page);
        ++area.mm->rss;
    }
    return 0;
}

int borrow_pages(vm_area_struct& area, mm_struct& source)
{
    address_t start = area.offset;
    if (start >= USER_SPACE_END || area.size() > USER_SPACE_END - start)
        return -EINVAL;
    for (size_t done = 0; done < area.size(); done += PAGE_SIZE) {
        if (!lendable_area(source, start + done))
            return -EINVAL;
    }

    // The entries do the sharing. In a shared area, mprotect would make every one of them writable,
    // also those for a file's cached pages and for the page of zeros.
    area.flags = (area.flags & ~AREA_SHARED) | AREA_IO;
    area.page_prot = protection_for(area.flags);
    flush_cache_range(*area.mm, area.start, area.end);
    flush_cache_range(source, start, start + area.size());
    int error = 0;
    for (address_t address = area.start; address < area.end && !error; address += PAGE_SIZE)
        error = borrow_page(area, address, source);
    tlb_invalidate_range(*area.mm, area.start, area.end);
    tlb_invalidate_range(source, start, start + area.size());
    return error;
}

// The caller holds its own space's semaphore.
int procfs_mem_mmap(open_file& file, vm_area_struct& area)
{
    const task_record* task = inspectable_task(file.inode());
    if (!task)
        return -ESRCH;
    if (task->mm == area.mm)
        return borrow_pages(area, *area.mm);

    ref<mm_struct> source{task->mm};
    semaphore_guard mapping{source->mmap_sem};
    return borrow_pages(area, *source);
}

constexpr open_file_operations mem_file_ops = {
    .seek = procfs_generic_seek,
    .read = procfs_mem_read,
    .mmap = procfs_mem_mmap,
};

} // namespace

constinit const inode_operations procfs_mem_ops = {
    .default_file_operations = &mem_file_ops,
    .permission = procfs_permission,
};

void procfs_cmdline_text(bounded_writer& out, task_record& task)
{
    print_strings(out, task, task.mm->arg_start, task.mm->arg_end);
}

void procfs_environ_text(bounded_writer& out, task_record& task)
{
    print_strings(out, task, task.mm->env_start, task.mm->env_end);
}
