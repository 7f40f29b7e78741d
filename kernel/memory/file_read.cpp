// Reading files through the page cache, into user memory or into another file.
//
// A reader that goes on where it left off is read ahead of, by an amount that doubles each time.
// The next stretch is requested when it comes to a page that is not up to date.

#include "cached_pages.h"
#include "cpu_board/user_access.h"
#include "filesystems/block.h"
#include "memory/syscalls.h"
#include "vfs/descriptors.h"
#include "vfs/locks.h"

#include <algorithm>

namespace {

constexpr u32 MIN_READ_AHEAD = 3 * PAGE_SIZE;
constexpr u32 DEFAULT_MAX_READ_AHEAD = 18 * PAGE_SIZE;

// A read that ends this early in a file is probably a look at its header.
constexpr u32 HEADER_SIZE = PAGE_SIZE / 2;

// The read-ahead decisions of one read.
class read_ahead_plan {
public:
    read_ahead_plan(open_file& file, u64 position, size_t count)
        : file_(file), state_(file.read_ahead)
    {
        dev_t device = file.inode().device;
        const unsigned* limit = device ? minor_entry(max_readahead, device) : nullptr;
        device_limit_ = limit ? *limit : DEFAULT_MAX_READ_AHEAD;

        u64 first = align_down(position, PAGE_SIZE);
        continued_ = first <= state_.end && first + state_.window >= state_.end;
        if (!continued_)
            state_.maximum = state_.end = state_.length = state_.window = 0;

        if (position + count <= HEADER_SIZE) {
            state_.maximum = 0;
        } else {
            u64 needed = align_down(position + count, PAGE_SIZE) - first;
            u64 wanted = std::max<u64>({state_.maximum, needed, continued_ ? MIN_READ_AHEAD : 0});
            state_.maximum = static_cast<u32>(std::min<u64>(wanted, device_limit_));
        }
    }

    // The reader has come to a page that is not up to date.
    void reached(const page_frame& page)
    {
        u32 end = page_align_down(state_.end);
        bool near_end = page.offset + state_.length >= end;
        if (page.has(PAGE_LOCKED)) {
            if (state_.length == 0 || page.offset >= end || !near_end)
                begin_at(page.offset);
        } else if (continued_ && state_.maximum && end != 0 && page.offset <= end && near_end) {
            continue_after(end - PAGE_SIZE);
        }
    }

private:
    void begin_at(u32 offset)
    {
        state_.length = PAGE_SIZE;
        state_.window = 0;
        if (state_.maximum != 0 && offset < size_of(file_.inode())) {
            request(offset, state_.maximum);
        } else {
            state_.end = offset + PAGE_SIZE;
            state_.window = PAGE_SIZE;
        }
    }

    // Nobody is about to wait for these pages, so the disk has to be started here.
    void continue_after(u32 last)
    {
        if (last >= size_of(file_.inode()))
            return;
        state_.window = std::exchange(state_.length, 0);
        request(last, state_.maximum + PAGE_SIZE);
        task_queue_run(tq_disk);
    }

    // Asks for at least `bytes` behind the page at `last`.
    void request(u32 last, u32 bytes)
    {
        u32 distance = 0;
        while (distance < bytes) {
            distance += PAGE_SIZE;
            read_ahead_page(file_, last + distance);
        }
        state_.length += distance;
        state_.window += state_.length;
        state_.end = last + distance + PAGE_SIZE;
        state_.maximum = std::min(2 * state_.maximum, device_limit_);
    }

    open_file& file_;
    read_ahead_state& state_;
    u32 device_limit_;
    bool continued_; // this read starts within what was read ahead
};

// Null if the cache changed during a sleep, and the caller has to try again.
error_or<ref<page_frame>> get_page_to_read(open_file& file, u32 offset, read_ahead_plan& plan)
{
    ref<page_frame> page = find_page(file.inode(), offset);
    if (!page) {
        error_or<ref<page_frame>> added = add_new_page(file.inode(), offset);
        if (!added || !added.value())
            return added;
        page = added.take();
    } else if (page->has(PAGE_UPTODATE)) {
        return page;
    } else {
        plan.reached(*page);
        lock_page_wait(*page);
        if (page->has(PAGE_UPTODATE) || !page->inode) {
            unlock_page(*page);
            return nullptr;
        }
    }

    if (int error = start_page_read(file, *page))
        return error;
    if (!page->has(PAGE_UPTODATE)) {
        plan.reached(*page);
        wait_page_unlocked(*page);
    }
    if (!page->has(PAGE_UPTODATE))
        return -EIO;
    return page;
}

// `deliver(data, length)` returns how many bytes it took, or an error. Returns the total, or else
// the error.
template <typename Actor>
long page_cache_read_loop(open_file& file, s64& position, size_t count, Actor deliver)
{
    inode& node = file.inode();
    u64 at = position;
    read_ahead_plan plan{file, at, count};

    size_t done = 0;
    long status = 0;
    while (done < count && at < size_of(node)) {
        u32 offset = static_cast<u32>(at);
        error_or<ref<page_frame>> page = get_page_to_read(file, page_align_down(offset), plan);
        if ((status = page.error()))
            break;
        if (!page.value() || offset >= size_of(node))
            continue;

        size_t skipped = offset_in_page(offset);
        flush_page_views(node, *page, WRITING_VIEWS);
        status =
            deliver(pointer_to<const char>(page->address() + skipped),
                    std::min<size_t>({PAGE_SIZE - skipped, size_of(node) - offset, count - done}));
        if (status <= 0)
            break;
        at += status;
        done += status;
    }

    position = static_cast<s64>(at);
    file.read_ahead.sequential = true;
    update_atime(node);
    return done ? static_cast<long>(done) : status;
}

long send_pages(open_file& output, open_file& input, s64& position, size_t count)
{
    return page_cache_read_loop(input, position, count, [&](const char* data, size_t length) {
        kernel_segment_guard kernel_buffers;
        return output.operations->write(output, as_user_ptr(data), length, output.position);
    });
}

} // namespace

int start_page_read(open_file& file, page_frame& page)
{
    page.clear(PAGE_ERROR);
    int error = file.inode().operations->read_page(file, page);
    if (error && page.owner == current)
        unlock_page(page);
    return error;
}

void read_ahead_page(open_file& file, u32 offset)
{
    inode& node = file.inode();
    if (offset >= size_of(node) || find_page(node, offset))
        return;
    if (error_or<ref<page_frame>> page = add_new_page(node, offset); page && page.value())
        start_page_read(file, *page);
}

long generic_file_read(open_file& file, user_ptr<char> buffer, size_t count, s64& position)
{
    if (!user_access_ok(buffer, count))
        return -EFAULT;
    if (count == 0)
        return 0;
    return page_cache_read_loop(file, position, count, [&](const char* data, size_t length) {
        size_t copied = length - user_copy_out(buffer, data, length);
        buffer += copied;
        return copied ? static_cast<long>(copied) : -EFAULT;
    });
}

long sys_sendfile(unsigned output_descriptor, unsigned input_descriptor, user_ptr<s32> offset,
                  size_t count)
{
    ref<open_file> input = file_from_descriptor(input_descriptor);
    if (!input || !input->is_readable())
        return -EBADF;
    if (!input->inode().operation(&inode_operations::read_page))
        return -EINVAL;

    // The locks that count are those on the bytes that will be read.
    s32 given = 0;
    int fault = offset ? user_read_value(given, offset) : 0;
    s64 own_position = given;
    s64& position = offset ? own_position : input->position;
    if (int error = verify_lock_area(lock_access::read, input->inode(), &*input, position, count))
        return error;

    ref<open_file> output = file_from_descriptor(output_descriptor);
    if (!output || !output->is_writable())
        return -EBADF;
    if (!output->operation(&open_file_operations::write))
        return -EINVAL;
    if (int error = verify_lock_area(lock_access::write, output->inode(), &*output,
                                     output->position, count))
        return error;

    if (count == 0)
        return 0;
    if (fault)
        return fault;
    long result = send_pages(*output, *input, position, count);
    if (offset && user_write_value(static_cast<s32>(position), offset))
        return -EFAULT;
    return result;
}
