// Areas that map files: their pages are the page cache's own, or private copies of them.
//
// Stores to a shared mapping are noticed only in the page tables. They reach the file's buffers on
// msync, on unmapping, and when reclaim takes the page away.

#include "abi/mman.h"
#include "areas.h"
#include "cached_pages.h"
#include "cpu_board/cache.h"
#include "cpu_board/tlb.h"
#include "memory/page_walk.h"
#include "memory/reclaim.h"
#include "memory/syscalls.h"
#include "vfs/buffer_flush.h"

#include <algorithm>

namespace {

constexpr int READ_ATTEMPTS = 2;

void read_around(open_file& file, u32 offset)
{
    u32 pages = cluster_pages();
    u32 first = align_down(offset >> PAGE_SHIFT, pages);
    for (u32 index = first; index < first + pages; ++index)
        read_ahead_page(file, index << PAGE_SHIFT);
}

bool make_up_to_date(open_file& file, page_frame& page)
{
    for (int attempt = 0; attempt < READ_ATTEMPTS && !page.has(PAGE_UPTODATE); ++attempt) {
        lock_page_wait(page);
        if (page.has(PAGE_UPTODATE) || !page.inode)
            unlock_page(page);
        else if (start_page_read(file, page) == 0)
            wait_page_unlocked(page);
    }
    return page.has(PAGE_UPTODATE);
}

// The file's page, up to date and still in the cache; empty if there can be none.
ref<page_frame> get_page_to_map(vm_area_struct& area, u32 offset)
{
    open_file& file = *area.file;
    inode& node = file.inode();
    auto beyond_end = [&] {
        return offset >= size_of(node) && area.has(AREA_SHARED) && area.mm == current->mm;
    };
    for (bool first_try = true; !beyond_end(); first_try = false) {
        ref<page_frame> page = lookup_page_wait_unlocked(node, offset, page_hash(node, offset));
        if (!page && first_try) {
            read_around(file, offset);
        } else if (!page) {
            error_or<ref<page_frame>> added = add_new_page(node, offset);
            if (!added)
                return nullptr;
            if ((page = added.take()))
                start_page_read(file, *page);
        }

        // A truncation may have taken the page, or its place in the file, during any of the sleeps.
        bool good = page && make_up_to_date(file, *page);
        if (page && page->inode)
            return good && !beyond_end() ? std::move(page) : nullptr;
    }
    return nullptr;
}

address_t file_area_nopage(vm_area_struct& area, address_t address, bool private_copy)
{
    owned_page copy;
    if (private_copy && !(copy = owned_page::allocate(ALLOC_USER)))
        return 0;
    ref<page_frame> page = get_page_to_map(area, area.offset_of(page_align_down(address)));
    if (!page)
        return 0;

    flush_page_views(area.file->inode(), *page, WRITING_VIEWS);
    if (!private_copy)
        return page.release()->address();
    copy_page(copy.address(), page->address());
    return copy.release();
}

// Dirties the page's buffers. The file is held, since its area may go away meanwhile.
int write_file_area_page(ref<open_file> file, u32 offset, page_frame& page)
{
    inode& node = file->inode();
    if (node.is_regular() && size_of(node) < offset)
        return -EIO;

    page_lock_guard locked{page};
    if (page.inode != &node)
        return 0;
    flush_page_views(node, page, WRITING_VIEWS);
    flush_page_to_ram(page.address());
    return node.operations->write_page(*file, page);
}

int sync_entry(vm_area_struct& area, page_entry& entry, address_t address, unsigned flags)
{
    bool save = entry.dirty() && flags != MS_INVALIDATE;
    ref<page_frame> page{save ? counted_page(entry) : nullptr};
    if (!page && !(flags & MS_INVALIDATE))
        return 0;

    flush_cache_page(area, address);
    if (flags & MS_INVALIDATE)
        release_entry(*area.mm, entry);
    else
        entry = entry.made_clean();
    tlb_invalidate_page(area, address);
    return page ? write_file_area_page(ref{area.file}, area.offset_of(address), *page) : 0;
}

int file_area_sync(vm_area_struct& area, address_t start, size_t length, unsigned flags)
{
    int first_error = 0;
    for_each_entry(*area.mm->page_dir, start, start + length, "filemap_sync_pte_range: bad pmd",
                   [&](page_entry& entry, address_t address) {
                       int error = sync_entry(area, entry, address, flags);
                       first_error = first_error ? first_error : error;
                   });
    return first_error;
}

void file_area_unmap(vm_area_struct& area, address_t start, size_t length)
{
    file_area_sync(area, start, length, MS_ASYNC);
}

int file_area_swapout(vm_area_struct& area, page_frame& page)
{
    int error = write_file_area_page(ref{area.file}, page.offset, page);
    wake_kflushd(false);
    return error;
}

constexpr vm_area_ops shared_file_area_ops = {
    .unmap = file_area_unmap,
    .sync = file_area_sync,
    .nopage = file_area_nopage,
    .swapout = file_area_swapout,
};

constexpr vm_area_ops private_file_area_ops = {.nopage = file_area_nopage};

int msync_interval(vm_area_struct& area, address_t start, address_t end, unsigned flags)
{
    auto sync = area.operation(&vm_area_ops::sync);
    if (!area.file || !sync)
        return 0;
    return sync(area, start, end - start, flags);
}

} // namespace

int generic_file_mmap(open_file& file, vm_area_struct& area)
{
    inode& node = file.inode();
    bool writes_through = area.has(AREA_SHARED) && area.has(AREA_MAYWRITE);
    if (writes_through && !node.operation(&inode_operations::write_page))
        return -EINVAL;
    if (!node.superblock || !node.is_regular())
        return -EACCES;
    if (!node.operation(&inode_operations::read_page))
        return -ENOEXEC;

    update_atime(node);
    area.operations = writes_through ? &shared_file_area_ops : &private_file_area_ops;
    return 0;
}

long sys_msync(address_t start, size_t length, unsigned flags)
{
    address_t end = start + page_align_up(length);
    if (offset_in_page(start) != 0 || (length != 0 && end <= start) ||
        flags & ~(MS_ASYNC | MS_INVALIDATE))
        return -EINVAL;

    mm_struct& mm = *current->mm;
    semaphore_guard held{mm.mmap_sem};
    bool hole = false;
    while (start < end) {
        vm_area_struct* area = find_overlapping_area(mm, start, end);
        if (!area)
            return -EFAULT;
        hole |= start < area->start;
        if (int error = msync_interval(*area, std::max(start, area->start),
                                       std::min(end, area->end), flags))
            return error;
        start = area->end;
    }
    return hole ? -EFAULT : 0;
}
