// The buffer cache: disk blocks in memory, found by device, block number and size.
//
//     ref<buffer_head> block = bread(device, number, size);
//     if (!block)
//         return -EIO;
//     block->as<record>()->field = value;
//     mark_buffer_dirty(*block, buffer_age::metadata);
//
// The hash, the lists and the counts belong to tasks. A completion may run in an interrupt and
// changes only flags, each of which is a byte of its own, so nothing here needs masking.
#pragma once

#include "abi/types.h"
#include "core/wait.h"
#include "lib/compiler.h"
#include "lib/ref.h"

struct buffer_head;
struct page_frame;

constexpr unsigned SECTOR_SHIFT = 9;
constexpr unsigned SECTOR_SIZE = 1U << SECTOR_SHIFT;
constexpr unsigned DEFAULT_BLOCK_SIZE = 1024;

// The device of a buffer that holds no block.
constexpr dev_t FREE_BUFFER = 0xffff;

// Ends a transfer and unlocks the buffer.
using buffer_completion = void (*)(buffer_head& buffer, bool uptodate);

enum class buffer_list : u8 { clean, locked, dirty };

struct buffer_head {
    chain_link hash_link = {}; // a page's buffers are never hashed
    u32 block = 0;             // in units of `size`
    u16 size = 0;
    dev_t device = FREE_BUFFER;
    int count = 0;

    bool uptodate = false;
    bool dirty = false;
    bool locked = false;    // a transfer is under way
    bool requested = false; // has been handed to the request layer
    bool mapped = false;    // `block` is valid
    bool is_new = false;    // the block was just allocated, and holds nothing of its file yet
    bool deferred = false;  // the device had no room for the last write, so it is still dirty
    bool counted = false;   // in a ring's first buffer: the page is in `buffer_only_memory`

    // Dirtied last by a commit of zeros, which the device keeps without room of their own.
    bool needs_no_room = false;

    buffer_list list = buffer_list::clean; // follows the flags only in `refile_buffer`
    dev_t real_device = NO_DEVICE;
    u32 real_sector = 0;
    u32 flush_time = 0;                  // when kflushd should write it, if it is dirty
    list_link link = {};                 // on `list`, on a free list or on neither
    buffer_head* this_page = nullptr;    // the ring over one page, by ascending offset
    buffer_head* request_next = nullptr; // the next buffer of the same request
    u8* data = nullptr;
    buffer_completion completion = nullptr;
    void* completion_data = nullptr;
    wait_head wait = {};

    template <typename T>
    T* as(size_t offset = 0) const
    {
        return reinterpret_cast<T*>(data + offset);
    }

    // For a file system's block map.
    void map_to(dev_t on_device, u32 number)
    {
        device = on_device;
        block = number;
        mapped = true;
    }

    // Whether the last transfer is over and did not do its work.
    bool failed() const { return requested && !locked && (dirty ? deferred : !uptodate); }
};

// Bytes of the pages that only buffers keep in memory.
extern unsigned long buffer_only_memory;

void __brelse(buffer_head& buffer);
void __bforget(buffer_head& buffer);

inline void take_reference(buffer_head& buffer)
{
    ++buffer.count;
}

// Never sleeps.
inline void drop_reference(buffer_head& buffer)
{
    __brelse(buffer);
}

// Drops a buffer whose block was freed, and its contents too unless it is still in use.
inline void bforget(ref<buffer_head> buffer)
{
    if (buffer)
        __bforget(*buffer.release());
}

// Null when the block is not cached. Never sleeps.
ref<buffer_head> get_hash_table(dev_t device, u32 block, unsigned size);

// Never null, but not read: it may be out of date, and locked for somebody else's read.
ref<buffer_head> getblk(dev_t device, u32 block, unsigned size);

// Null after a read error. `breada` also reads ahead in a file of `file_size` bytes.
ref<buffer_head> bread(dev_t device, u32 block, unsigned size);
ref<buffer_head> breada(dev_t device, int block, unsigned size, u32 position, u32 file_size);

// Reads a buffer unless it is up to date, and tells whether it is afterwards.
[[nodiscard]] bool read_buffer(buffer_head& buffer);

// Writes a buffer if it is dirty and waits for it. Returns 0 or -EIO.
int write_buffer_now(buffer_head& buffer);

void __wait_on_buffer(buffer_head& buffer);

inline void wait_on_buffer(buffer_head& buffer)
{
    compiler_barrier();
    if (buffer.locked)
        __wait_on_buffer(buffer);
    compiler_barrier();
}

// Decides how long a dirty buffer may stay unwritten.
enum class buffer_age : u8 { data, metadata };

void __mark_buffer_dirty(buffer_head& buffer, buffer_age age);
void refile_buffer(buffer_head& buffer);

inline void mark_buffer_dirty(buffer_head& buffer, buffer_age age)
{
    buffer.needs_no_room = false;
    if (!std::exchange(buffer.dirty, true))
        __mark_buffer_dirty(buffer, age);
}

// Gives up changes that have not been written.
inline void mark_buffer_clean(buffer_head& buffer)
{
    if (std::exchange(buffer.dirty, false))
        refile_buffer(buffer);
}

void init_buffer(buffer_head& buffer, buffer_completion completion, void* completion_data);
void buffer_io_done(buffer_head& buffer, bool uptodate);

// Forgets the contents of a device's unused buffers, written or not.
void invalidate_buffers(dev_t device);

void set_blocksize(dev_t device, unsigned size);

// 0 when the driver does not say.
unsigned get_hardblocksize(dev_t device);

// A page's buffer and a cached one can hold the same block. For the request layer, before it
// transfers the former: the first fills it from a cached copy that is newer than the disk, if there
// is one; the second keeps the copy from outliving or undoing a write, and may sleep.
bool read_from_cached_copy(buffer_head& buffer);
void drop_cached_copy(const buffer_head& buffer);

// Frees the buffers of a locked page and their use of it, unless one is busy. Keeps
// `buffer_only_memory` right. Never sleeps.
bool release_page_buffers(page_frame& page);

// Gives back the pages of a device's buffers where they are all idle and written, and the memory
// of their heads, for a device that keeps its own copy of them. May sleep.
void release_buffers(dev_t device);

void buffer_cache_boot_setup(unsigned long memory_bytes);
