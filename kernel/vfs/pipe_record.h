// The buffer behind a pipe or an open FIFO. Only tasks touch it.
#pragma once

#include "vfs/file.h"

struct pipe_end {
    int open = 0;
    int waiting = 0; // of those, the opens of a FIFO that still wait for the other end
};

// A ring of one page. The count of unread bytes is the inode's size.
struct pipe_record {
    wait_head wait;
    owned_page page;
    size_t start = 0;  // of the unread bytes
    bool busy = false; // a task is copying, and may be asleep in a page fault
    pipe_end readers;
    pipe_end writers;
};

// Empty without memory.
owned<pipe_record> allocate_pipe_record(unsigned page_mask);

// For after an end was closed: tells the others, or frees the record if there are none.
void pipe_end_closed(inode& node);

// A FIFO's ends behave as a pipe's, except for a reader that has not seen a writer yet.
extern const open_file_operations pipe_read_fops;
extern const open_file_operations pipe_write_fops;
extern const open_file_operations pipe_rdwr_fops;
extern const open_file_operations fifo_connecting_read_fops;

// The ends of a FIFO that has met its peer are no different from a pipe's.
inline constexpr const open_file_operations& fifo_read_fops = pipe_read_fops;
inline constexpr const open_file_operations& fifo_write_fops = pipe_write_fops;
inline constexpr const open_file_operations& fifo_rdwr_fops = pipe_rdwr_fops;
