// The way into the request layer: what is checked before a buffer is queued, and the tables that
// describe block devices.
//
// Whoever locks a buffer here sees to it that its completion runs exactly once.

#include "core/printk.h"
#include "core/statistics.h"
#include "core/timer.h"
#include "request_queue.h"

#include <algorithm>

int* blk_size[MAJOR_COUNT];
unsigned* blksize_size[MAJOR_COUNT];
unsigned* hardsect_size[MAJOR_COUNT];
unsigned* max_readahead[MAJOR_COUNT];
unsigned* max_sectors[MAJOR_COUNT];
int read_ahead[MAJOR_COUNT];

namespace {

// The rest of the pool is kept for reads, which somebody is always waiting for.
constexpr unsigned WRITE_SLOTS = REQUEST_COUNT * 2 / 3;

// One bit for each device number.
u8 device_ro_bits[make_device(MAJOR_COUNT, 0) / BITS_PER_BYTE];

bool is_write(block_command command)
{
    return command == block_command::write || command == block_command::write_behind;
}

// One step, so that nothing that an interrupt does falls between the test and the set.
bool try_lock(buffer_head& buffer)
{
    brief_interrupt_guard masked;
    if (buffer.locked)
        return false;
    buffer.locked = true;
    return true;
}

// For a locked buffer that is not going to be transferred.
void complete_untouched(buffer_head& buffer)
{
    buffer.completion(buffer, buffer.uptodate);
}

void complete_failed(buffer_head& buffer)
{
    buffer.dirty = false;
    buffer.uptodate = false;
    complete_untouched(buffer);
}

// Leaves the write to kflushd.
void complete_still_dirty(buffer_head& buffer)
{
    buffer.dirty = true;
    buffer.flush_time = jiffies;
    refile_buffer(buffer);
    complete_untouched(buffer);
}

// A device with an odd number of sectors has one more than its size in KB tells.
bool lies_within_device(const buffer_head& buffer, block_command command)
{
    const int* kilobytes = minor_entry(blk_size, buffer.real_device);
    if (!kilobytes)
        return true;

    // The sector number itself has wrapped if the block number is wild.
    u32 sectors = buffer.size / SECTOR_SIZE;
    bool wrapped = u64{buffer.block} * sectors > UINT32_MAX;
    u32 limit = 2 * static_cast<u32>(*kilobytes) + 1;
    if (!wrapped && limit >= sectors && limit - sectors >= buffer.real_sector)
        return true;

    printk("<6>attempt to access beyond end of device\n");
    printk("<6>%s: rw=%d, want=%d, limit=%d\n", kdevname(buffer.real_device),
           std::to_underlying(command), (buffer.real_sector + sectors) / 2, *kilobytes);
    return false;
}

u32 first_sector(const buffer_head& buffer)
{
    return buffer.block * (buffer.size / SECTOR_SIZE);
}

int make_room(dev_t device, u32 sector, const buffer_head& buffer, room_for use)
{
    auto ask = major_of(device) < MAJOR_COUNT ? blk_dev[major_of(device)].make_room : nullptr;
    return ask ? ask(device, sector, {buffer.data, buffer.size}, use) : 0;
}

void start_read(unsigned major, buffer_head& buffer, bool may_wait)
{
    if (buffer.uptodate || read_from_cached_copy(buffer))
        return complete_untouched(buffer);

    ++kstat.pages_in;
    if (!queue_transfer(major, block_command::read, buffer, REQUEST_COUNT, may_wait))
        complete_untouched(buffer);
}

void start_write(unsigned major, buffer_head& buffer, bool may_wait)
{
    if (!buffer.dirty)
        return complete_untouched(buffer);

    // Clean first: whoever changes the data from here on dirties it again. Zeros that the device
    // was shown when they were committed need not be shown again.
    mark_buffer_clean(buffer);
    drop_cached_copy(buffer);
    buffer.deferred =
        !std::exchange(buffer.needs_no_room, false) &&
        make_room(buffer.real_device, buffer.real_sector, buffer, room_for::accepted_data) < 0;
    if (buffer.deferred)
        return complete_still_dirty(buffer);

    ++kstat.pages_out;
    if (!queue_transfer(major, block_command::write, buffer, WRITE_SLOTS, may_wait))
        complete_still_dirty(buffer);
}

// `first` stands for all of the buffers. A refusal is logged.
bool device_accepts(block_command command, const buffer_head& first,
                    std::span<buffer_head* const> buffers)
{
    dev_t device = first.device;
    if (major_of(device) >= MAJOR_COUNT || !blk_dev[major_of(device)].request_function) {
        printk("<3>ll_rw_block: Trying to read nonexistent block-device %s (%d)\n",
               kdevname(device), first.block);
        return false;
    }

    unsigned size = device_block_size(device);
    for (const buffer_head* buffer : buffers) {
        if (buffer && buffer->size != size) {
            printk("<5>ll_rw_block: device %s: only %d-char blocks implemented (%u)\n",
                   kdevname(device), size, buffer->size);
            return false;
        }
    }

    if (is_write(command) && is_read_only(device)) {
        printk("<5>Can't write to read-only device %s\n", kdevname(device));
        return false;
    }
    return true;
}

void submit(block_command command, buffer_head& buffer)
{
    buffer.real_device = buffer.device;
    buffer.real_sector = first_sector(buffer);
    make_request(major_of(buffer.real_device), command, buffer);
}

} // namespace

void ll_rw_block(block_command command, std::span<buffer_head* const> buffers)
{
    auto first = std::ranges::find_if(buffers, [](buffer_head* slot) { return slot != nullptr; });
    if (first == buffers.end())
        return;

    bool accepted = device_accepts(command, **first, buffers);
    for (buffer_head* buffer : buffers) {
        if (!buffer)
            continue;
        buffer->requested = true;
        if (accepted)
            submit(command, *buffer);
        else if (try_lock(*buffer))
            complete_failed(*buffer);
    }
}

int reserve_block(const buffer_head& buffer)
{
    return make_room(buffer.device, first_sector(buffer), buffer, room_for::new_data);
}

void make_request(unsigned major, block_command command, buffer_head& buffer)
{
    bug_if(!buffer.mapped || buffer.is_new);
    if (!try_lock(buffer))
        return;
    // The block stays named, for a buffer of the cache can be asked for again as it is, and the
    // buffer stays marked as handed in, which is what shows its failure.
    if (!lies_within_device(buffer, command))
        return complete_failed(buffer);

    switch (command) {
    case block_command::read:
    case block_command::read_ahead:
        return start_read(major, buffer, command == block_command::read);
    case block_command::write:
    case block_command::write_behind:
        return start_write(major, buffer, command == block_command::write);
    }
    printk("<3>make_request: bad block dev cmd, must be R/W/RA/WA\n");
    complete_untouched(buffer);
}

bool is_read_only(dev_t device)
{
    return major_of(device) < MAJOR_COUNT &&
           device_ro_bits[device / BITS_PER_BYTE] >> device % BITS_PER_BYTE & 1;
}

void set_device_ro(dev_t device, bool read_only)
{
    if (major_of(device) < MAJOR_COUNT && is_read_only(device) != read_only)
        device_ro_bits[device / BITS_PER_BYTE] ^= 1U << device % BITS_PER_BYTE;
}
