// The request layer: turns buffers into sorted and merged requests for block drivers.
//
// A queue is plugged by its first request, so that more can join it, until somebody who is about
// to wait runs `tq_disk`. Drivers finish requests in interrupts, so queues are only touched with
// interrupts masked.
#pragma once

#include "core/bottom_half.h"
#include "vfs/buffer.h"
#include "vfs/devices.h"

#include <span>

struct counting_sem;

// Its devices lie on other block devices, so serving one request takes further ones.
constexpr unsigned STACKED_MAJOR = 7;

enum class block_command : int {
    read = 0,
    write = 1,
    read_ahead = 2,   // dropped when no request is free
    write_behind = 3, // likewise, and the buffer stays dirty
};

struct io_request {
    bool active = false; // taken from the pool
    dev_t device = NO_DEVICE;
    block_command command = block_command::read; // or write
    int errors = 0;                              // the driver's count of retries
    u32 sector = 0;
    u32 sector_count = 0;
    u32 current_sector_count = 0;      // of the first buffer
    u8* buffer = nullptr;              // the first buffer's data
    counting_sem* semaphore = nullptr; // raised at the end; keeps the request from being merged
    buffer_head* first = nullptr;
    buffer_head* last = nullptr;
    chain_link link = {};

    // For the driver, once it has transferred the first buffer.
    void advance()
    {
        sector += current_sector_count;
        sector_count -= current_sector_count;
    }
};

// What a device that has no fixed place for its blocks is asked to make room for.
enum class room_for : u8 {
    new_data,     // its writer is still there to be refused
    accepted_data // a refusal defers the write
};

// A device's answer for bytes that it keeps without room of their own, since they are all zeros.
constexpr int KEPT_AS_ZEROS = 1;

// The driver serves the request at the front.
using request_queue = chain<io_request, &io_request::link>;

struct blk_dev_entry {
    // Called with interrupts masked when there is new work, and must not sleep. Null: no driver.
    void (*request_function)() = nullptr;

    // Optional: a queue for each unit, in place of `queue`.
    request_queue& (*queue_function)(dev_t device) = nullptr;

    // Optional: sees to it that a write of these bytes will be kept, and may sleep. Returns 0,
    // `KEPT_AS_ZEROS` when the bytes are all zeros and need nothing, or an error. It may only
    // refuse sectors that read as zeros.
    int (*make_room)(dev_t device, u32 sector, std::span<const u8> bytes, room_for use) = nullptr;

    void* driver_data = nullptr;
    request_queue queue;
    bool plugged = false;
    task_queue_item plug_task = {};

    io_request* current_request() const { return plugged ? nullptr : queue.front(); }
};

extern blk_dev_entry blk_dev[MAJOR_COUNT];

// Drivers hold it while they work on their queues. With one processor and interrupts masked there
// it has nothing to hold, so it takes no room of its own and lies at the queue of the tasks that
// wait for a free request.
struct io_lock {};
extern io_lock io_request_lock;

// What drivers publish about their devices. Each pointer is null or leads to an entry per minor.
extern int* blk_size[MAJOR_COUNT];           // in KB
extern unsigned* blksize_size[MAJOR_COUNT];  // bytes in a block; 0 is the default
extern unsigned* hardsect_size[MAJOR_COUNT]; // bytes in a sector
extern unsigned* max_readahead[MAJOR_COUNT]; // bytes that the page cache reads ahead
extern unsigned* max_sectors[MAJOR_COUNT];   // in one request
extern int read_ahead[MAJOR_COUNT];          // sectors that the buffer cache reads ahead

// A device's entry in one of those tables, or null.
template <typename T>
T* minor_entry(T* const (&table)[MAJOR_COUNT], dev_t device)
{
    unsigned major = major_of(device);
    return major < MAJOR_COUNT && table[major] ? &table[major][minor_of(device)] : nullptr;
}

inline unsigned device_block_size(dev_t device)
{
    const unsigned* size = minor_entry(blksize_size, device);
    return size && *size ? *size : DEFAULT_BLOCK_SIZE;
}

// The plugged queues.
extern task_queue tq_disk;

// Starts transfers of buffers on one device; null slots are skipped. Each ends, now or later, in
// its completion. A buffer that is already locked is left alone. May sleep.
void ll_rw_block(block_command command, std::span<buffer_head* const> buffers);

inline void ll_rw_block(block_command command, buffer_head& buffer)
{
    buffer_head* const only[] = {&buffer};
    ll_rw_block(command, only);
}

// Asks a mapped buffer's device whether it could keep the present contents. Returns 0,
// `KEPT_AS_ZEROS` or an error. May sleep.
int reserve_block(const buffer_head& buffer);

// Queues one buffer whose real device and sector are set.
void make_request(unsigned major, block_command command, buffer_head& buffer);

void unplug_device(void* entry);

// Completes the request's first buffer, and tells whether the request now describes a further one.
// After a failure it skips the buffer's sectors; after a success the driver has advanced itself.
bool end_that_request_first(io_request& request, bool uptodate, const char* driver_name);

// Takes a finished request off its queue and frees it.
void end_that_request_last(io_request& request);

bool is_read_only(dev_t device);
void set_device_ro(dev_t device, bool read_only);

// The commands that every block driver shares.
int blk_ioctl(dev_t device, unsigned command, unsigned long argument);

// Brings up all built-in drivers, reads the partition tables and loads the root image.
void start_devices();
