// Reading and writing pages through rings of buffers.
//
// While a page's lock belongs to I/O, the buffers that it waits for are exactly those whose
// completion is `page_buffer_io_done`. A page that is up to date is so in all its buffers, whatever
// their flags say: a ring can be freed and made again while the page stays, changed by a mapping.

#include "vfs/page_buffers.h"

#include "buffer_lists.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "cpu_board/cache.h"
#include "cpu_board/user_access.h"
#include "filesystems/block.h"
#include "lib/string.h"
#include "memory/page_cache.h"
#include "memory/swap.h"
#include "vfs/buffer_flush.h"
#include "vfs/file.h"

#include <algorithm>

namespace {

bool all_uptodate(const page_frame& page)
{
    for (const buffer_head& buffer : buffer_ring{page.buffers}) {
        if (!buffer.uptodate)
            return false;
    }
    return true;
}

// Interrupts are masked.
void finish_page_io(page_frame& page)
{
    if (all_uptodate(page))
        page.set(PAGE_UPTODATE);
    if (page.test_and_clear(PAGE_COUNT_ASYNC_IO))
        --nr_async_pages;
    if (page.test_and_clear(PAGE_RELEASE_SWAP_AFTER_IO))
        swap_free(page.offset);
    bool drop = page.test_and_clear(PAGE_DROP_AFTER_IO);

    bug_if(page.owner != owned_by_io());
    page.owner = current;
    unlock_page(page);
    if (drop)
        drop_reference(page);
}

void page_buffer_io_done(buffer_head& buffer, bool uptodate)
{
    interrupt_guard masked;
    page_frame& page = page_at(address_of(buffer.data));
    if (!uptodate || buffer.deferred)
        page.set(PAGE_ERROR);
    buffer.completion = buffer_io_done;
    buffer_io_done(buffer, uptodate);

    for (const buffer_head& other : buffer_ring{page.buffers}) {
        if (other.completion == page_buffer_io_done)
            return;
    }
    finish_page_io(page);
}

// The buffers of one page that are to be transferred together.
class page_transfer {
public:
    explicit page_transfer(page_frame& page) : page_(page) { page_.clear(PAGE_ERROR); }

    void add(buffer_head& buffer) { buffers_[count_++] = &buffer; }

    // Hands the page's lock over to the transfer.
    void start(block_command command)
    {
        if (command == block_command::read)
            ++current->maj_flt;
        page_.owner = owned_by_io();
        if (count_ == 0) {
            interrupt_guard masked;
            return finish_page_io(page_);
        }

        std::span buffers{buffers_, count_};
        for (buffer_head* buffer : buffers)
            buffer->completion = page_buffer_io_done;
        ll_rw_block(command, buffers);
    }

private:
    page_frame& page_;
    buffer_head* buffers_[MAX_BUFFERS_PER_PAGE];
    size_t count_ = 0;
};

void zero_buffer(buffer_head& buffer)
{
    memset(buffer.data, 0, buffer.size);
    buffer.uptodate = true;
}

// Sees to it that a file's page has a ring, and returns the file block of its first buffer.
u32 prepare_ring(inode& owner, page_frame& page)
{
    bug_if(!page.has(PAGE_LOCKED) || offset_in_page(page.offset) != 0);
    if (!page.buffers)
        attach_empty_buffers(page, owner.device, owner.superblock->block_size);

    bool uptodate = page.has(PAGE_UPTODATE);
    for (buffer_head& buffer : buffer_ring{page.buffers}) {
        buffer.completion = buffer_io_done;
        if (uptodate && !buffer.uptodate) {
            // It must not come to look as if a write that failed had succeeded.
            if (buffer.failed())
                mark_buffer_dirty(buffer, buffer_age::data);
            buffer.uptodate = true;
        }
    }
    return page.offset >> owner.superblock->block_size_bits;
}

int map_buffer(inode& owner, u32 file_block, buffer_head& buffer, bool create)
{
    return buffer.mapped ? 0 : owner.operations->block_map(owner, file_block, buffer, create);
}

// Writes `bytes` at `offset` in one buffer of a file's page.
int write_into_buffer(inode& owner, u32 file_block, buffer_head& buffer, size_t offset,
                      size_t bytes, user_ptr<const char> source)
{
    if (int error = map_buffer(owner, file_block, buffer, true))
        return error;
    if (!buffer.uptodate && bytes != buffer.size) {
        if (buffer.is_new)
            zero_buffer(buffer);
        else if (!read_buffer(buffer))
            return -EIO;
    }

    bool faulted = user_copy_in(buffer.data + offset, source, bytes) != 0;
    if (faulted && !buffer.uptodate) {
        // An old block can be read again. A new one must not show what it held for another file.
        if (!buffer.is_new)
            return -EFAULT;
        zero_buffer(buffer);
    }
    int error = commit_to_buffer(buffer, offset, bytes);
    return faulted ? -EFAULT : error;
}

void unmap_buffer(buffer_head& buffer)
{
    wait_on_buffer(buffer);
    buffer.uptodate = buffer.dirty = buffer.requested = buffer.mapped = buffer.deferred = false;
    buffer.needs_no_room = false;
    buffer.block = 0;
    refile_buffer(buffer);
}

void unmap_buffers_from(page_frame& page, size_t offset)
{
    for (buffer_head& buffer : buffer_ring{page.buffers}) {
        if (buffer.mapped && offset_in_page(address_of(buffer.data)) >= offset)
            unmap_buffer(buffer);
    }
}

int zero_block_from(inode& owner, page_frame& page, size_t offset)
{
    u32 file_block = prepare_ring(owner, page);
    buffer_head* buffer = page.buffers;
    for (; offset >= buffer->size; offset -= buffer->size, ++file_block)
        buffer = buffer->this_page;

    if (int error = map_buffer(owner, file_block, *buffer, false); error || !buffer->mapped)
        return error;
    if (!read_buffer(*buffer))
        return -EIO;
    memset(buffer->data + offset, 0, buffer->size - offset);
    flush_page_to_ram(page.address());
    mark_buffer_dirty(*buffer, buffer_age::data);
    return 0;
}

} // namespace

int block_read_full_page(open_file& file, page_frame& page)
{
    inode& owner = file.inode();
    u32 next_block = prepare_ring(owner, page);
    page_transfer transfer{page};
    for (buffer_head& buffer : buffer_ring{page.buffers}) {
        u32 file_block = next_block++;
        if (buffer.uptodate)
            continue;
        if (map_buffer(owner, file_block, buffer, false) != 0)
            page.set(PAGE_ERROR);
        else if (buffer.mapped)
            transfer.add(buffer);
        else
            zero_buffer(buffer);
    }
    transfer.start(block_command::read);
    return 0;
}

int block_write_full_page(open_file& file, page_frame& page)
{
    inode& owner = file.inode();
    u32 file_block = prepare_ring(owner, page);
    for (buffer_head& buffer : buffer_ring{page.buffers}) {
        // A file owns no blocks beyond its end.
        if (page.offset + offset_in_page(address_of(buffer.data)) >= static_cast<u32>(owner.size))
            break;
        if (int error = map_buffer(owner, file_block++, buffer, true))
            return error;
        buffer.uptodate = true;
        mark_buffer_dirty(buffer, buffer_age::data);
    }
    page.set(PAGE_UPTODATE);
    return 0;
}

long block_write_partial_page(open_file& file, page_frame& page, size_t offset, size_t bytes,
                              user_ptr<const char> source)
{
    bug_if(offset >= PAGE_SIZE || bytes > PAGE_SIZE - offset);
    inode& owner = file.inode();
    u32 next_block = prepare_ring(owner, page);

    size_t done = 0;
    int error = 0;
    for (buffer_head& buffer : buffer_ring{page.buffers}) {
        u32 file_block = next_block++;
        size_t start = offset + done - offset_in_page(address_of(buffer.data));
        if (start >= buffer.size)
            continue;
        size_t piece = std::min(buffer.size - start, bytes - done);
        if (piece == 0)
            break;
        error = write_into_buffer(owner, file_block, buffer, start, piece, source + done);
        if (error)
            break;
        done += piece;
    }

    if (all_uptodate(page))
        page.set(PAGE_UPTODATE);
    if (too_many_dirty)
        check_dirty_balance(owner.device);
    return done ? static_cast<long>(done) : error;
}

int block_flushpage(inode&, page_frame& page, u32 offset)
{
    bug_if(!page.has(PAGE_LOCKED));
    unmap_buffers_from(page, offset);
    if (offset == 0 && page.buffers && !release_page_buffers(page))
        count_as_buffer_memory(page);
    return 0;
}

void discard_page_buffers(page_frame& page)
{
    unmap_buffers_from(page, 0);

    // Whoever still holds a buffer was waiting for it, and lets go as soon as it runs.
    while (page.buffers && !release_page_buffers(page)) {
        sleep_ticks(1);
    }
}

int block_zero_tail(inode& owner)
{
    u32 size = owner.size;
    if (is_aligned(size, owner.superblock->block_size))
        return 0;
    ref<page_frame> page = find_or_add_locked_page(owner, page_align_down(size), ALLOC_KERNEL);
    if (!page)
        return -ENOMEM;
    int error = zero_block_from(owner, *page, offset_in_page(size));
    unlock_page(*page);
    return error;
}

int brw_page(block_command command, page_frame& page, dev_t device, std::span<const u32> blocks,
             unsigned block_size, bool holes)
{
    if (!page.has(PAGE_LOCKED))
        panic("brw_page: page not locked for I/O");
    bool writing = command == block_command::write;
    if (!writing || !page.buffers)
        attach_empty_buffers(page, device, block_size);
    bug_if(page.buffers->size != block_size || blocks.size() * block_size < PAGE_SIZE);

    page_transfer transfer{page};
    auto next_block = blocks.begin();
    for (buffer_head& buffer : buffer_ring{page.buffers}) {
        u32 block = *next_block++;
        if (holes && block == 0) {
            bug_if(writing);
            zero_buffer(buffer);
            continue;
        }

        // Clean until the transfer starts, or kflushd could get to it first.
        unmap_buffer(buffer);
        buffer.map_to(device, block);
        transfer.add(buffer);
    }
    if (writing) {
        for (buffer_head& buffer : buffer_ring{page.buffers})
            buffer.uptodate = buffer.dirty = true;
    }
    transfer.start(command);
    return 0;
}
