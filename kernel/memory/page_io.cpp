// Moving pages to and from swap slots.
//
// A transfer holds the page's lock, a use of the page and usually a reference to the slot. Flags on
// the page tell the completion, which runs in an interrupt, what it has to give back.

#include "core/printk.h"
#include "core/statistics.h"
#include "cpu_board/cache.h"
#include "filesystems/block.h"
#include "memory/page_cache.h"
#include "memory/reclaim.h"
#include "swap_areas.h"
#include "swap_cache.h"
#include "vfs/file.h"
#include "vfs/page_buffers.h"

// Turns a swap entry into block numbers on a device or in a swap file and starts the page's
// transfer with brw_page. The three entry points at the end differ in who locks the page and
// whether a slot reference is held, and all of them lead to rw_swap_page, which expects a locked
// page. The counter below is raised for a transfer that nobody waits for; once it exceeds the swap
// cluster, further callers are made to wait.
int nr_async_pages;

namespace {

// Where a slot lies.
struct slot_blocks {
    dev_t device;
    unsigned block_size;
    u32 numbers[MAX_BUFFERS_PER_PAGE];

    unsigned count() const { return PAGE_SIZE / block_size; }
};

bool locate_in_file(inode& file, unsigned slot, slot_blocks& blocks)
{
    // A file with a sector map and no block map is addressed in sectors. With 4096-byte pages and
    // 1024-byte blocks, slot 5 covers file blocks 20 to 23, which are looked up one by one because
    // they need not be adjacent on disk.
    auto sector_map = file.operation(&inode_operations::sector_map);
    bool by_sector = sector_map && !file.operations->block_map;
    blocks.device = file.device;
    blocks.block_size = by_sector ? SECTOR_SIZE : file.superblock->block_size;
    for (unsigned index = 0; index < blocks.count(); ++index) {
        u32 block = slot * blocks.count() + index;
        blocks.numbers[index] = by_sector ? sector_map(file, block) : bmap(file, block);
        // Zero means that no block was found, so a slot with a gap fails as a whole before any
        // transfer starts.
        if (blocks.numbers[index] == 0) {
            printk("rw_swap_page: bad swap file\n");
            return false;
        }
    }
    return true;
}

bool locate_slot(swap_direction direction, swap_entry entry, slot_blocks& blocks)
{
    if (swap_area_of(entry) >= swap_area_count) {
        printk("Internal error: bad swap-device\n");
        return false;
    }

    const swap_area& area = swap_areas[swap_area_of(entry)];
    unsigned slot = swap_slot_of(entry);
    if (slot >= area.max) {
        printk("rw_swap_page: weirdness\n");
    } else if (area.map && area.map[slot] == slot_state::free) {
        printk("<3>rw_swap_page: Trying to %s unallocated swap (%08x)\n",
               direction == swap_direction::read ? "read" : "write", entry);
    } else if (!area.in_use) {
        printk("<3>rw_swap_page: Trying to swap to unused swap-device\n");
    } else if (area.device) {
        // On a device the slot number is itself the block number, in blocks of a page's size, so
        // one number is enough.
        blocks = {area.device, PAGE_SIZE, {slot}};
        return true;
    } else if (area.file) {
        return locate_in_file(*area.file->inode, slot, blocks);
    } else {
        printk("<3>rw_swap_page: no swap file or device\n");
    }
    return false;
}

// The caller holds a use of the page.
void rw_swap_page(swap_direction direction, swap_entry entry, page_frame& page, bool wait,
                  bool hold_slot)
{
    bug_if(!page.has(PAGE_LOCKED));
    bool reading = direction == swap_direction::read;
    page.clear(PAGE_ERROR | PAGE_UPTODATE);
    if (!reading) {
        page.set(PAGE_UPTODATE);

        // The kernel's view may be older than what was stored through a mapping.
        flush_page_to_ram(page.address());
    }

    slot_blocks blocks;
    if (!locate_slot(direction, entry, blocks)) {
        // No transfer will start, so the lock is given up here; transfer_plain_page takes it again
        // and would otherwise wait forever. PAGE_ERROR carries the failure, since nothing is
        // returned.
        page.set(PAGE_ERROR);
        unlock_page(page);
        return;
    }
    ++(reading ? kstat.swap_pages_in : kstat.swap_pages_out);

    wait |= nr_async_pages > kswapd_tuning.swap_cluster;
    {
        // The use, the slot reference and the flags must be in place before brw_page, because the
        // completion may run as soon as the transfer has started.
        interrupt_guard masked;
        ++page.count;
        page.flags |= PAGE_DROP_AFTER_IO;
        if (hold_slot && swap_duplicate(entry))
            page.flags |= PAGE_RELEASE_SWAP_AFTER_IO;
        if (!wait) {
            ++nr_async_pages;
            page.flags |= PAGE_COUNT_ASYNC_IO;
        }
    }
    brw_page(reading ? block_command::read : block_command::write, page, blocks.device,
             {blocks.numbers, blocks.count()}, blocks.block_size, false);
    if (!wait)
        return;
    wait_page_unlocked(page);
    if (page.count == 0)
        printk("<3>rw_swap_page: page unused while waiting!\n");
}

int transfer_plain_page(swap_direction direction, swap_entry entry, page_frame& page,
                        bool hold_slot)
{
    bug_if(page.has(PAGE_SWAP_CACHE) || page.inode);
    page.offset = entry;
    rw_swap_page(direction, entry, page, true, hold_slot);

    page_lock_guard locked{page};
    discard_page_buffers(page);
    return page.has(PAGE_ERROR) ? -EIO : 0;
}

} // namespace

void swap_cache_page_io(swap_direction direction, page_frame& page, bool wait)
{
    bug_if(!page.has(PAGE_SWAP_CACHE) || page.inode != &swapper_inode);
    rw_swap_page(direction, page.offset, page, wait, true);
}

int swap_io_without_cache(swap_direction direction, swap_entry entry, address_t address)
{
    page_frame& page = page_at(address);
    // The lock is taken here, so the caller must not hold it; swap_io_uncached expects a page that
    // is already locked.
    bug_if(!try_lock_page(page));
    return transfer_plain_page(direction, entry, page, true);
}

int swap_io_uncached(swap_direction direction, swap_entry entry, page_frame& page)
{
    return transfer_plain_page(direction, entry, page, false);
}
