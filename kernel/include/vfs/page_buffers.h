// Transfers of whole pages, through a ring of buffers laid over the page.
//
// Every routine needs the page locked by its caller. A ring holds one use of its page.
#pragma once

#include "lib/user_ptr.h"
#include "vfs/buffer.h"

#include <span>

struct inode;
struct open_file;
enum class block_command : int;

constexpr unsigned MAX_BUFFERS_PER_PAGE = 8;

// Walks a ring once: `for (buffer_head& buffer : buffer_ring{page.buffers})`. It may be empty.
class buffer_ring {
public:
    explicit buffer_ring(buffer_head* first) : first_(first), at_(first) {}

    buffer_ring begin() const { return *this; }
    const buffer_head* end() const { return nullptr; }
    bool operator==(const buffer_head* end) const { return at_ == end; }
    buffer_head& operator*() const { return *at_; }

    buffer_ring& operator++()
    {
        at_ = at_->this_page == first_ ? nullptr : at_->this_page;
        return *this;
    }

private:
    buffer_head* first_;
    buffer_head* at_;
};

// The page operations of a file system that has a block map. The read unlocks the page when it is
// done; the writes only dirty buffers, and leave the page locked.
int block_read_full_page(open_file& file, page_frame& page);
int block_write_full_page(open_file& file, page_frame& page);

// Returns the bytes written, fewer than `bytes` if a later block failed, or an error. The copy must
// not need this very page to be faulted in.
long block_write_partial_page(open_file& file, page_frame& page, size_t offset, size_t bytes,
                              user_ptr<const char> source);

// Forgets the buffers from `offset` on. At 0 the ring is freed, or else left to reclaim.
int block_flushpage(inode& owner, page_frame& page, u32 offset);

// Frees a page's ring, if it has one, whatever it holds. May sleep.
void discard_page_buffers(page_frame& page);

// For a truncate, with no page locked: zeroes the file's last block beyond its size, on the disk
// too. Returns 0 or an error.
int block_zero_tail(inode& owner);

// Starts a transfer between a page and `blocks`, which fill it; the last one to finish unlocks the
// page. With `holes`, block 0 reads as zeros. A failure sets `PAGE_ERROR`. So does a write that the
// device has deferred, but that page is also up to date, and kflushd writes it later.
int brw_page(block_command command, page_frame& page, dev_t device, std::span<const u32> blocks,
             unsigned block_size, bool holes);
