// Reading and writing a block device as a file, through the buffer cache.
//
// A transfer that fails part of the way returns the bytes before the failure.

#include "buffer_lists.h"
#include "cpu_board/user_access.h"
#include "filesystems/block.h"
#include "vfs/buffer_flush.h"
#include "vfs/file.h"

#include <algorithm>
#include <bit>

namespace {

// The most buffers that one call has under way.
constexpr unsigned MAX_IN_FLIGHT = 64;

// A place on a device, by the block size that the device had when the call began.
class block_cursor {
public:
    block_cursor(const open_file& file, s64& position)
        : device(file.inode().special_device), size(device_block_size(device)), position_(position),
          shift_(std::countr_zero(size))
    {
        const int* kilobytes = minor_entry(blk_size, device);
        end_block_ = kilobytes ? u64{static_cast<u32>(*kilobytes)} * KB >> shift_ : INT32_MAX;
        if (file.read_ahead.sequential)
            blocks_ahead = read_ahead[major_of(device)] / (size / SECTOR_SIZE);
    }

    u32 block() const { return static_cast<u32>(position_ >> shift_); }
    size_t offset() const { return static_cast<size_t>(position_) & (size - 1); }
    void advance(size_t bytes) { position_ += bytes; }

    // The present one included.
    u32 blocks_left() const
    {
        return static_cast<u64>(position_) >> shift_ < end_block_ ? end_block_ - block() : 0;
    }

    // How much of `count` bytes lies before the end of the device.
    size_t fitting(size_t count) const
    {
        u64 left = blocks_left() ? (u64{blocks_left()} << shift_) - offset() : 0;
        return static_cast<size_t>(std::min({left, u64{count}, u64{INT32_MAX}}));
    }

    const dev_t device;
    const unsigned size;
    u32 blocks_ahead = 0;

private:
    s64& position_;
    unsigned shift_;
    u32 end_block_;
};

// Buffers whose transfers have been started, the oldest first.
class buffer_window {
public:
    bool empty() const { return first_ == end_; }
    bool full() const { return end_ - first_ == MAX_IN_FLIGHT; }
    buffer_head& oldest() const { return *slots_[first_ % MAX_IN_FLIGHT]; }
    void add(ref<buffer_head> buffer) { slots_[end_++ % MAX_IN_FLIGHT] = std::move(buffer); }
    ref<buffer_head> take() { return std::move(slots_[first_++ % MAX_IN_FLIGHT]); }

    // Writes them all and waits. Returns 0 or -EIO.
    int write_out()
    {
        for (unsigned index = first_; index != end_; ++index)
            ll_rw_block(block_command::write, *slots_[index % MAX_IN_FLIGHT]);
        int error = 0;
        while (!empty()) {
            if (write_buffer_now(*take()) != 0)
                error = -EIO;
        }
        return error;
    }

private:
    ref<buffer_head> slots_[MAX_IN_FLIGHT];
    unsigned first_ = 0;
    unsigned end_ = 0;
};

// Starts reads from `next` on, up to a block that needs none. Returns the next block to ask for.
u32 fill_window(buffer_window& window, const block_cursor& at, u32 next, u32 end)
{
    while (next != end && !window.full()) {
        ref<buffer_head> buffer = getblk(at.device, next++, at.size);
        bool cached = buffer->uptodate;
        if (!cached)
            ll_rw_block(block_command::read, *buffer);
        window.add(std::move(buffer));
        if (cached)
            break;
    }
    return next;
}

// Before part of a block is written. A sequential writer will want the following ones too.
bool read_for_update(buffer_head& buffer, const block_cursor& at)
{
    ll_rw_block(block_command::read, buffer);
    u32 blocks = std::min({at.blocks_ahead / 2, at.blocks_left(), MAX_IN_FLIGHT});
    for (u32 distance = 1; distance < blocks; ++distance)
        ll_rw_block(block_command::read, *getblk(at.device, at.block() + distance, at.size));
    wait_on_buffer(buffer);
    return buffer.uptodate;
}

// For at most a page's worth, which spans at most two.
bool is_readable(user_ptr<const char> source, size_t bytes)
{
    char byte;
    return user_read_value(byte, source) == 0 && user_read_value(byte, source + (bytes - 1)) == 0;
}

int write_piece(buffer_head& buffer, const block_cursor& at, user_ptr<const char> source,
                size_t bytes)
{
    // A copy that faults destroys what it was to replace.
    if (!is_readable(source, bytes))
        return -EFAULT;

    if (!buffer.uptodate) {
        // Somebody's read would land on top of the new data.
        wait_on_buffer(buffer);
        if (bytes != at.size && !buffer.uptodate && !read_for_update(buffer, at))
            return -EIO;
    }
    if (user_copy_in(buffer.data + at.offset(), source, bytes))
        return -EFAULT;
    return commit_to_buffer(buffer, at.offset(), bytes);
}

} // namespace

long block_read(open_file& file, user_ptr<char> destination, size_t count, s64& position)
{
    block_cursor at{file, position};
    count = at.fitting(count);
    if (count == 0)
        return 0;

    u32 next = at.block();
    u32 needed = divide_up(at.offset() + count, at.size);
    u32 end = next + std::min(std::max(needed, at.blocks_ahead), at.blocks_left());

    buffer_window window;
    size_t done = 0;
    int error = 0;
    while (done < count && !error) {
        if (window.empty() || window.oldest().locked)
            next = fill_window(window, at, next, end);
        ref<buffer_head> buffer = window.take();
        if (!buffer->uptodate)
            wait_on_buffer(*buffer);

        size_t bytes = std::min(at.size - at.offset(), count - done);
        if (!buffer->uptodate) {
            error = -EIO;
        } else if (user_copy_out(destination + done, buffer->data + at.offset(), bytes)) {
            error = -EFAULT;
        } else {
            at.advance(bytes);
            done += bytes;
        }
    }
    if (done == 0)
        return error;
    file.read_ahead.sequential = true;
    return static_cast<long>(done);
}

long block_write(open_file& file, user_ptr<const char> source, size_t count, s64& position)
{
    block_cursor at{file, position};
    if (is_read_only(at.device))
        return -EPERM;
    if (count == 0)
        return 0;
    count = at.fitting(count);
    if (count == 0)
        return -ENOSPC;

    buffer_window synchronous;
    size_t done = 0;
    int error = 0;
    while (done < count) {
        ref<buffer_head> buffer = getblk(at.device, at.block(), at.size);
        size_t bytes = std::min(at.size - at.offset(), count - done);
        error = write_piece(*buffer, at, source + done, bytes);
        if (error)
            break;
        at.advance(bytes);
        done += bytes;

        if (file.flags & O_SYNC)
            synchronous.add(ref{buffer});
        if (synchronous.full() && synchronous.write_out() != 0)
            return -EIO;
        buffer.reset();
        check_dirty_balance(at.device);
    }
    file.read_ahead.sequential = true;
    if (synchronous.write_out() != 0)
        return -EIO;
    return done ? static_cast<long>(done) : error;
}

int block_fsync(open_file&, dentry& entry)
{
    return fsync_dev(entry.inode->special_device);
}
