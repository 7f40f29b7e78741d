// The inside of the buffer cache: its lists, and the supply of buffers.
#pragma once

#include "vfs/buffer.h"

using buffer_queue = list<buffer_head, &buffer_head::link>;

struct lru_list {
    buffer_queue buffers; // the oldest first
    int count = 0;
};

extern lru_list lru_lists[3];

inline lru_list& lru_list_of(buffer_list which)
{
    return lru_lists[std::to_underlying(which)];
}

// The buffer may be on another of the three lists, or on none.
void move_to_lru_list(buffer_head& buffer, buffer_list which);

// Takes a buffer out of the hash and off whichever list it is on.
void unlink_buffer(buffer_head& buffer);

// Calls `visit` for each buffer of `device` (of all, for `NO_DEVICE`) that is on a list now and
// still there when its turn comes, until `visit` returns false. A marker keeps the place, so
// `visit` may sleep and the walk still takes one step for each buffer.
template <typename Visit>
void for_each_buffer(buffer_list which, dev_t device, Visit visit)
{
    lru_list& lru = lru_list_of(which);
    buffer_head marker;
    lru.buffers.push_front(marker);
    for (int left = lru.count; left > 0;) {
        buffer_head* buffer = lru.buffers.after(marker);
        if (!buffer)
            break;
        marker.link.unlink();
        marker.link.link_after(buffer->link);
        if (buffer->device == FREE_BUFFER) // the marker of another walk
            continue;
        --left;
        if ((device == NO_DEVICE || buffer->device == device) && !visit(*buffer))
            break;
    }
    marker.link.unlink();
}

// For a writer that has copied `bytes` to `offset` in a buffer, all of which is now valid: dirties
// it. If the device has no room for them, takes them out again and returns the error. May sleep.
int commit_to_buffer(buffer_head& buffer, size_t offset, size_t bytes);

// Null when there is none of that size; see `replenish_free_list`, which may sleep.
buffer_head* take_free_buffer(unsigned size);
void replenish_free_list(unsigned size);

// For a buffer that came from `take_free_buffer` and is no longer used.
void free_buffer(buffer_head& buffer);

// Gives a page without buffers a ring of unmapped ones, which takes a use of the page. Waits for
// memory if it has to.
void attach_empty_buffers(page_frame& page, dev_t device, unsigned size);

// Makes a page count as buffer memory until its ring is freed.
void count_as_buffer_memory(page_frame& page);

void buffer_supply_boot_setup();

constexpr bool is_valid_block_size(unsigned size)
{
    return size == 512 || size == 1024 || size == 2048 || size == 4096;
}
