// Writing files through the page cache, a page at a time.
//
// The file system copies the data while the page is locked. A fault in that copy must never wait
// for a page of a file, which might be this one, nor for a task that does.

#include "cached_pages.h"
#include "core/signal.h"
#include "cpu_board/user_access.h"

#include <algorithm>

namespace {

// Whether a fault on a piece of at most one page could come to wait for a page of a file: itself,
// or through `mmap_sem` behind another task of the same space.
bool fault_may_need_file(user_ptr<const char> source, size_t bytes)
{
    auto maps_file = [](address_t address) {
        vm_area_struct* area = find_overlapping_area(*current->mm, address, address + 1);
        return area && (area->file || area->mm->users > 1);
    };
    return maps_file(source.address()) || maps_file(source.address() + bytes - 1);
}

long write_to_page(open_file& file, u32 position, user_ptr<const char> source, size_t bytes,
                   page_writer write_one_page)
{
    inode& node = file.inode();
    ref<page_frame> page = find_or_add_locked_page(node, page_align_down(position), ALLOC_USER);
    if (!page)
        return -ENOMEM;

    flush_page_views(node, *page, ALL_VIEWS);
    long written = write_one_page(file, *page, offset_in_page(position), bytes, source);
    flush_page_views(node, *page, ALL_VIEWS);

    if (written > 0 && position + written > size_of(node))
        node.size = static_cast<s32>(position + written);
    unlock_page(*page);
    return written;
}

// A bad source is found before the page is touched, so that it costs none of the file's data.
long write_piece(open_file& file, u32 position, user_ptr<const char> source, size_t bytes,
                 page_writer write_one_page)
{
    if (!fault_may_need_file(source, bytes)) {
        char probe;
        if (user_read_value(probe, source) || user_read_value(probe, source + (bytes - 1)))
            return -EFAULT;
        return write_to_page(file, position, source, bytes, write_one_page);
    }

    owned_page copy = owned_page::allocate();
    if (!copy)
        return -ENOMEM;
    if (user_copy_in(copy.text(), source, bytes))
        return -EFAULT;
    kernel_segment_guard kernel_buffers;
    return write_to_page(file, position, as_user_ptr(copy.text()), bytes, write_one_page);
}

} // namespace

long generic_file_write(open_file& file, user_ptr<const char> buffer, size_t count, s64& position,
                        page_writer write_one_page)
{
    if (file.error)
        return std::exchange(file.error, 0);

    u64 wanted_start = file.flags & O_APPEND ? file.inode().size : position;
    u32 limit = std::min(current->rlim[RLIMIT_FSIZE].current, RLIM_INFINITY);
    if (wanted_start >= limit) {
        send_sig(SIGXFSZ, *current, sent_by::kernel);
        return -EFBIG;
    }
    u32 start = static_cast<u32>(wanted_start);
    if (count > limit - start) {
        send_sig(SIGXFSZ, *current, sent_by::kernel);
        count = limit - start;
    }

    size_t done = 0;
    long status = 0;
    while (done < count) {
        size_t bytes = std::min<size_t>(PAGE_SIZE - offset_in_page(start + done), count - done);
        status = write_piece(file, start + done, buffer + done, bytes, write_one_page);
        if (status <= 0)
            break;
        done += status;
    }
    position = start + done;
    return done ? static_cast<long>(done) : status;
}
