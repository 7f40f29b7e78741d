// The buffer cache: finding, reading and forgetting blocks.
//
// A cached buffer is hashed and on one of three lists, which lag behind its flags because a
// completion must not touch them. A write that failed stays on the locked list until it is
// reported.

#include "buffer_lists.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "filesystems/block.h"
#include "lib/string.h"
#include "memory/page_alloc.h"
#include "vfs/buffer_flush.h"

#include <algorithm>
#include <bit>

// Finds blocks by device, number and size in a hash table, and turns free buffers into the missing
// ones. getblk gives a counted reference whose contents may not be valid yet; read_buffer and
// bread start the transfer and sleep until buffer_io_done clears `locked`. Changed flags reach the
// lists through refile_buffer, which picks the list from the flags alone. Nothing may be looked up
// before buffer_cache_boot_setup has made the table.
constinit lru_list lru_lists[3];

namespace {

constexpr unsigned long MEMORY_PER_CHAIN = 16 * KB;
constexpr u32 MAX_BREADA_BLOCKS = 16;

using buffer_chain = chain<buffer_head, &buffer_head::hash_link>;

buffer_chain* buffer_hash;
unsigned hash_shift;

buffer_chain& hash_chain(dev_t device, u32 block)
{
    // The remainder keeps the shift count below 32 when the table is small: with a `hash_shift` of
    // 10 and `less` of 12, the unsigned difference wraps and comes out as 30.
    auto shifted = [](u32 value, unsigned less) { return value << (hash_shift - less) % 32; };
    u32 hash = shifted(device, 6) ^ shifted(device, 9) ^ shifted(block, 6) ^ block >> 13 ^
               shifted(block, 12);
    return buffer_hash[hash & ((1U << hash_shift) - 1)];
}

buffer_head* find_buffer(dev_t device, u32 block, unsigned size)
{
    for (buffer_head& buffer : hash_chain(device, block)) {
        // The size is part of the key, so one block number can be cached in two sizes as two
        // separate buffers.
        if (buffer.block == block && buffer.size == size && buffer.device == device)
            return &buffer;
    }
    return nullptr;
}

// The cached buffer of the same block as a page's buffer.
buffer_head* cached_copy(const buffer_head& buffer)
{
    // A page's own buffer isn't hashed. One that is hashed is itself the cached buffer, so it has
    // no other copy.
    return buffer.hash_link.linked() ? nullptr
                                     : find_buffer(buffer.device, buffer.block, buffer.size);
}

void forget_contents(buffer_head& buffer)
{
    // Changes not yet written are lost here. The buffer stays hashed, so a later getblk finds it
    // and has to read it again.
    buffer.uptodate = buffer.dirty = buffer.requested = buffer.needs_no_room = false;
    refile_buffer(buffer);
}

// Calls `visit` for every listed buffer of a device, each while it is not locked. Buffers move from
// list to list while this sleeps, so it goes round until it has not had to.
template <typename Visit>
void for_each_idle_buffer(dev_t device, Visit visit)
{
    // Each pass clears `slept`, and any wait sets it for one more pass. A buffer can thus be
    // visited several times, which `visit` must tolerate.
    for (bool slept = true; std::exchange(slept, false);) {
        for (buffer_list which : {buffer_list::clean, buffer_list::locked, buffer_list::dirty}) {
            for_each_buffer(which, device, [&](buffer_head& buffer) {
                if (buffer.locked) {
                    __wait_on_buffer(buffer);
                    slept = true;
                } else {
                    visit(buffer);
                }
                return true;
            });
        }
    }
}

} // namespace

void unlink_buffer(buffer_head& buffer)
{
    buffer.hash_link.unlink_if_linked();
    // Free buffers are linked too but not counted, and FREE_BUFFER as device tells them apart. The
    // count has to be settled before the unlinking, which would make this test false.
    if (buffer.link.linked() && buffer.device != FREE_BUFFER)
        --lru_list_of(buffer.list).count;
    buffer.link.unlink_if_linked();
}

void move_to_lru_list(buffer_head& buffer, buffer_list which)
{
    // The old list's count must drop before `list` is overwritten. A fresh buffer isn't linked yet
    // and is in no count.
    if (buffer.link.linked())
        --lru_list_of(buffer.list).count;
    buffer.list = which;
    lru_list_of(which).buffers.move_to_back(buffer);
    ++lru_list_of(which).count;
}

void refile_buffer(buffer_head& buffer)
{
    // In this order, so that a completion that comes in between cannot hide a failure.
    bool locked = buffer.locked;
    compiler_barrier();
    // Dirty wins over locked, so a buffer changed again during its write waits among the dirty
    // ones.
    buffer_list which = buffer.dirty                ? buffer_list::dirty
                        : locked || buffer.failed() ? buffer_list::locked
                                                    : buffer_list::clean;
    // A buffer already on the right list keeps its place there.
    if (which != buffer.list)
        move_to_lru_list(buffer, which);
}

void __mark_buffer_dirty(buffer_head& buffer, buffer_age age)
{
    buffer.flush_time =
        jiffies + (age == buffer_age::data ? bdflush_tunables[bdflush::data_age]
                                           : bdflush_tunables[bdflush::metadata_age]);
    buffer.is_new = false;
    buffer.deferred = false;
    refile_buffer(buffer);
}

int commit_to_buffer(buffer_head& buffer, size_t offset, size_t bytes)
{
    // This declares the whole block valid, so the bytes outside the range must be valid already;
    // write_piece reads the block first when it writes only a part.
    buffer.uptodate = true;
    int answer = reserve_block(buffer);
    if (answer < 0)
        memset(buffer.data + offset, 0, bytes); // as they were, or the block would have had room
    mark_buffer_dirty(buffer, buffer_age::data);

    // A page's buffer can be changed through a mapping without being dirtied again.
    buffer.needs_no_room = answer == KEPT_AS_ZEROS && buffer.hash_link.linked();
    // A negative answer is passed on as the error, and any other becomes 0.
    return std::min(answer, 0);
}

void init_buffer(buffer_head& buffer, buffer_completion completion, void* completion_data)
{
    buffer.completion = completion;
    buffer.completion_data = completion_data;
}

void buffer_io_done(buffer_head& buffer, bool uptodate)
{
    // What was changed since a failed write began is still to be written.
    buffer.uptodate = uptodate || buffer.dirty;
    // Cleared after `uptodate` is set, so that whoever sees the buffer unlocked also finds the
    // result of the transfer.
    buffer.locked = false;
    if (buffer.wait.has_sleepers())
        wake_sleepers(buffer.wait);
}

void __wait_on_buffer(buffer_head& buffer)
{
    // The count keeps the buffer from being freed while the caller sleeps.
    ref held{&buffer};

    // A RAM disk is done by the time this returns.
    task_queue_run(tq_disk);
    if (!buffer.locked)
        return;
    wait_until(buffer.wait, [&] {
        // Run again at each test, so that requests queued in the meantime are started too.
        task_queue_run(tq_disk);
        return !buffer.locked;
    });
}

ref<buffer_head> get_hash_table(dev_t device, u32 block, unsigned size)
{
    // Null if the block isn't cached; nothing is created or read.
    return ref{find_buffer(device, block, size)};
}

ref<buffer_head> getblk(dev_t device, u32 block, unsigned size)
{
    for (;;) {
        if (buffer_head* cached = find_buffer(device, block, size))
            return ref{cached};
        if (buffer_head* fresh = take_free_buffer(size)) {
            init_buffer(*fresh, buffer_io_done, nullptr);
            fresh->map_to(device, block);
            hash_chain(device, block).push_front(*fresh);
            move_to_lru_list(*fresh, buffer_list::clean);
            return ref{fresh};
        }
        // Then the search starts afresh, so that a block which somebody else cached in the
        // meantime is found and not entered twice.
        replenish_free_list(size);
    }
}

void __brelse(buffer_head& buffer)
{
    page_frame& page = page_at(address_of(buffer.data));
    if (!page.has(PAGE_REFERENCED))
        page.set(PAGE_REFERENCED);
    // A count of 0 is left alone, since lowering it would wrap round and make the buffer look held
    // for good.
    if (buffer.count == 0)
        printk("VFS: brelse: Trying to free free buffer\n");
    else
        --buffer.count;
}

void __bforget(buffer_head& buffer)
{
    if (buffer.count > 0)
        --buffer.count;
    // Freed only if nobody else holds it and no transfer is using its memory.
    if (buffer.count == 0 && !buffer.locked)
        free_buffer(buffer);
    else
        mark_buffer_clean(buffer); // or it could be written over the block's next owner
}

bool read_buffer(buffer_head& buffer)
{
    if (!buffer.uptodate) {
        ll_rw_block(block_command::read, buffer);
        wait_on_buffer(buffer);
    }
    return buffer.uptodate;
}

int write_buffer_now(buffer_head& buffer)
{
    // A write that is under way may have missed the latest change.
    wait_on_buffer(buffer);
    if (buffer.dirty) {
        ll_rw_block(block_command::write, buffer);
        wait_on_buffer(buffer);
    }
    // Asked even if nothing was dirty, so that the failure of an earlier write is reported too.
    return buffer.failed() ? -EIO : 0;
}

ref<buffer_head> bread(dev_t device, u32 block, unsigned size)
{
    ref<buffer_head> buffer = getblk(device, block, size);
    return read_buffer(*buffer) ? std::move(buffer) : nullptr;
}

ref<buffer_head> breada(dev_t device, int block, unsigned size, u32 position, u32 file_size)
{
    // A position at or past the end of the file, or a negative block number, gives null without
    // any transfer.
    if (position >= file_size || block < 0)
        return nullptr;
    ref<buffer_head> buffer = getblk(device, block, size);
    if (buffer->uptodate)
        return buffer;
    ll_rw_block(block_command::read, *buffer);

    // `read_ahead` counts sectors: with two sectors to a block, 8 of them make 4 blocks.
    u32 usual = read_ahead[major_of(device)] / (size / SECTOR_SIZE);
    // For 10000 bytes left and blocks of 1024, the quotient is 9; if `usual` is 4, the 8 blocks
    // after the first are asked for. The cap limits this to 15.
    u32 blocks = std::min(std::max((file_size - position) / size, usual), MAX_BREADA_BLOCKS);
    for (u32 distance = 1; distance < blocks; ++distance) {
        ref<buffer_head> ahead = getblk(device, block + distance, size);
        if (ahead->uptodate)
            break;
        // Nobody waits for these, and the reference is dropped while the transfer may still be
        // running.
        ll_rw_block(block_command::read_ahead, *ahead);
    }

    wait_on_buffer(*buffer);
    return buffer->uptodate ? std::move(buffer) : nullptr;
}

bool read_from_cached_copy(buffer_head& buffer)
{
    const buffer_head* copy = cached_copy(buffer);
    // Only a copy that is dirty or in transfer can be newer than the disk. For any other the
    // answer is false, and the caller has to get the data elsewhere.
    if (!copy || !copy->uptodate || !(copy->dirty || copy->locked))
        return false;
    memcpy(buffer.data, copy->data, buffer.size);
    buffer.uptodate = true;
    return true;
}

void drop_cached_copy(const buffer_head& buffer)
{
    if (buffer_head* copy = cached_copy(buffer)) {
        // Otherwise a write already under way could put the old contents on the disk after the
        // page's newer ones.
        wait_on_buffer(*copy);
        forget_contents(*copy);
    }
}

void invalidate_buffers(dev_t device)
{
    if (device == NO_DEVICE)
        return;
    for_each_idle_buffer(device, [](buffer_head& buffer) {
        // Buffers that somebody holds keep their contents. Unheld ones lose theirs even if dirty,
        // so changes that matter must be written before this call.
        if (buffer.count == 0)
            forget_contents(buffer);
    });
}

void set_blocksize(dev_t device, unsigned size)
{
    unsigned* entry = minor_entry(blksize_size, device);
    if (!entry)
        return;
    if (!is_valid_block_size(size))
        panic("Invalid blocksize passed to set_blocksize");
    // The size is recorded even if it equals the one in use, but no buffer has to go.
    if (size == device_block_size(device)) {
        *entry = size;
        return;
    }

    // Has to come first, because the loop below discards contents whether or not they are dirty.
    write_dirty_buffers(device, true);
    *entry = size;
    for_each_idle_buffer(device, [size](buffer_head& buffer) {
        if (buffer.size == size)
            return;
        forget_contents(buffer);
        // A buffer that is still held can't be freed; it stays hashed under its old size, without
        // contents.
        if (buffer.count == 0 && buffer.hash_link.linked())
            free_buffer(buffer);
    });
}

unsigned get_hardblocksize(dev_t device)
{
    const unsigned* size = minor_entry(hardsect_size, device);
    return size ? *size : 0;
}

BOOT_CODE void buffer_cache_boot_setup(unsigned long memory_bytes)
{
    // At one chain for each 16 KB, 64 MB of memory asks for 4096 chains.
    boot_table_block table =
        allocate_boot_table(memory_bytes / MEMORY_PER_CHAIN * sizeof(buffer_chain));
    unsigned long bytes = table.bytes();
    // Counted from the size of the table that was obtained, which may differ from what was asked
    // for.
    unsigned chains = bytes / sizeof(buffer_chain);
    printk("Buffer-cache hash table entries: %d (order: %d, %ld bytes)\n", chains, table.order,
           bytes);
    if (!table.address)
        panic("Failed to allocate buffer hash table\n");

    buffer_hash = new (pointer_to(table.address)) buffer_chain[chains];
    // With 4096 chains this is 12. hash_chain rebuilds its mask from it, so the number of chains
    // must be a power of two.
    hash_shift = std::countr_zero(chains);
    buffer_supply_boot_setup();
}
