// A driver that transfers nothing and finishes requests only when told, so that its queue can be
// looked at.

#include "core/module.h"
#include "core/scheduler.h"
#include "core/statistics.h"
#include "filesystems/block.h"
#include "filesystems/block_disk.h"
#include "lib/format.h"
#include "memory/page_cache.h"
#include "support/check.h"
#include "vfs/buffer_flush.h"
#include "vfs/file.h"
#include "vfs/page_buffers.h"

#include <initializer_list>
#include <string.h>

namespace {

using enum block_command;

// One major for each set of rules.
constexpr unsigned merging_anywhere = 80, merging_behind_front = 21, never_merging = 60;

// Indexed by minor, in KB: block 999 is the last of each unit when blocks are 1 KB.
int kilobytes[2] = {1000, 1000};
unsigned block_sizes[2];

// Takes over a major for as long as it lives. What is submitted stays queued until finish_all, so
// the order and merging of requests can be read from queue(). Only one should exist at a time,
// since the counter and the size tables are shared.
class held_device : pinned {
public:
    explicit held_device(unsigned major) : number(make_device(major, 0)), entry_(blk_dev[major])
    {
        // Takes nothing off the queue; it only counts how often the driver is started.
        entry_.request_function = [] { ++calls; };
        blk_size[major] = kilobytes;
        blksize_size[major] = block_sizes;
        calls = 0;
    }

    ~held_device()
    {
        // Comes first, while the request function is still set, so that no buffer is waiting for
        // I/O when the buffers of both units are invalidated.
        finish_all();
        invalidate_buffers(number);
        invalidate_buffers(number + 1);
        entry_.request_function = nullptr;
        blk_size[major_of(number)] = nullptr;
        blksize_size[major_of(number)] = nullptr;
    }

    ref<buffer_head> buffer(u32 block, unsigned size = KB) const
    {
        return getblk(number + unit, block, size);
    }

    ref<buffer_head> submit(block_command command, u32 block) const
    {
        ref<buffer_head> submitted = buffer(block);
        if (command == write || command == write_behind) {
            submitted->uptodate = true;
            mark_buffer_dirty(*submitted, buffer_age::data);
        }
        ll_rw_block(command, *submitted);
        return submitted;
    }

    void submit(block_command command, std::initializer_list<u32> blocks) const
    {
        for (u32 block : blocks)
            submit(command, block);
    }

    // Each request's first block and number of blocks, after its minor unless that is 0.
    std::string_view queue() const
    {
        // The view returned points here, so the next call overwrites it.
        static char text[128];
        bounded_writer out{text};
        for (const io_request& request : entry_.queue) {
            out.print(out.length() ? " " : "");
            if (unsigned minor = minor_of(request.device))
                out.print("%u/", minor);
            // Sectors have 512 bytes, two to a block: sector 20 with 4 sectors prints as "10+2".
            out.print("%u+%u", request.sector / 2, request.sector_count / 2);
        }
        return out.text();
    }

    void finish_all() const
    {
        while (io_request* request = entry_.queue.front()) {
            // Each round ends one buffer of the request; the result stays true while more are
            // left.
            do
                request->advance();
            while (end_that_request_first(*request, true, "held"));
            end_that_request_last(*request);
        }
        // A queue that was filled but never started still has its start pending here. Running it
        // now keeps it from coming after the device is gone.
        task_queue_run(tq_disk);
    }

    // For a call that sleeps.
    void finish_soon()
    {
        // The timer keeps a bare pointer to this device, so the caller must sleep until it has
        // fired, before the device goes out of scope.
        timer_.data = this;
        timer_.function = [](void* self) { static_cast<held_device*>(self)->finish_all(); };
        timer_.expires = jiffies + 3;
        add_timer(timer_);
    }

    // Static because the request function has no argument that could lead it to a device.
    static inline unsigned calls;
    const dev_t number;
    unsigned unit = 0; // the minor of the buffers that it submits

private:
    blk_dev_entry& entry_;
    timer_entry timer_;
};

void check_elevator()
{
    held_device device{never_merging};
    device.submit(read, {50, 30, 31, 70});
    CHECK_EQ(device.queue(), "30+1 31+1 50+1 70+1");
    // An idle queue is held back until tq_disk runs, which gives the requests time to be sorted.
    CHECK_EQ(device.calls, 0);
    task_queue_run(tq_disk);
    CHECK_EQ(device.calls, 1);

    // The sweep has begun, so lower blocks wait for the next one.
    device.submit(read, {20, 60, 10, 80, 25});
    CHECK_EQ(device.queue(), "30+1 31+1 50+1 60+1 70+1 80+1 10+1 20+1 25+1");
    // Adding to a queue already started does not call this driver again.
    CHECK_EQ(device.calls, 1);

    // Of two units, the lower one's blocks come first in a sweep.
    device.finish_all();
    for (auto [unit, block] : {std::pair{1U, 40U}, {0, 150}, {1, 10}, {0, 120}}) {
        device.unit = unit;
        device.submit(read, block);
    }
    CHECK_EQ(device.queue(), "120+1 150+1 1/10+1 1/40+1");
    task_queue_run(tq_disk);
    for (auto [unit, block] : {std::pair{0U, 130U}, {1, 5}, {0, 110}, {0, 105}}) {
        device.unit = unit;
        device.submit(read, block);
    }
    // Block 120 of unit 0 is at the front. 130 and unit 1's block 5 lie above it and join this
    // sweep, while 105 and 110 lie below and wait.
    CHECK_EQ(device.queue(), "120+1 130+1 150+1 1/5+1 1/10+1 1/40+1 105+1 110+1");
    device.unit = 0;
}

void check_merging()
{
    held_device device{merging_behind_front};
    device.submit(write, {10, 14, 13, 11});
    device.submit(read, 15);
    // 11 extends 10 at its end and 13 extends 14 at its start. 15 follows 14 but is a read, so it
    // stays apart.
    CHECK_EQ(device.queue(), "10+2 13+2 15+1");
    // Fills the gap between 10+2 and 13+2, which become one request of five blocks.
    device.submit(write, 12);
    CHECK_EQ(device.queue(), "10+5 15+1");

    task_queue_run(tq_disk);
    device.submit(write, 9);
    device.submit(read, 16);
    // The front request now belongs to the driver, so 9 cannot be put before 10 and waits for the
    // next sweep. 15 is behind the front and still grows.
    CHECK_EQ(device.queue(), "10+5 15+2 9+1");
}

void check_slots()
{
    held_device device{never_merging};
    // Nothing merges on this major, so each block takes a slot. Writes may fill 42 of them; one
    // more write_behind is dropped instead of waiting, and its buffer stays dirty.
    for (u32 block = 0; block < 42; ++block)
        CHECK(device.submit(write, block)->locked);
    ref<buffer_head> dropped = device.submit(write_behind, 42);
    CHECK(!dropped->locked && dropped->dirty);
    // Reads may use the 22 slots that writes leave, 64 in all; the next read_ahead is dropped.
    for (u32 block = 100; block < 122; ++block)
        CHECK(device.submit(read_ahead, block)->locked);
    CHECK(!device.submit(read_ahead, 122)->locked);

    u32 start = jiffies;
    device.finish_soon();
    // A plain write sleeps for a slot instead. The timer empties the queue after three ticks, so
    // this block is then alone in it.
    ll_rw_block(write, *dropped);
    CHECK(jiffies - start >= 3);
    CHECK_EQ(device.queue(), "42+1");
}

void check_rules_by_major()
{
    // After writes of three blocks, and of two more once the queue has been started.
    constexpr struct {
        unsigned major;
        // Both count from the device's construction. Major 8 has none before the start, one from
        // it and one more from the later writes; major 9 is called at once, without waiting for
        // tq_disk.
        unsigned calls_before_start, calls;
        const char* queue;
    } rows[] = {
        {8, 0, 2, "1+3 7+1 9+1"},
        {80, 0, 1, "1+3 7+1 9+1"},
        {22, 0, 1, "1+2 3+1 7+1 9+1"},
        {9, 1, 1, "1+1 2+1 3+1 7+1 9+1"},
    };
    for (auto row : rows) {
        held_device device{row.major};
        device.submit(write, {1, 2, 7});
        CHECK_EQ(device.calls, row.calls_before_start, "major %u", row.major);
        task_queue_run(tq_disk);
        // Block 3 continues the front request, 1+2. Majors 8 and 80 still extend it to 1+3, 22
        // leaves a started front alone, and 9 merges nothing.
        device.submit(write, {3, 9});
        CHECK_EQ(device.calls, row.calls, "major %u", row.major);
        CHECK_EQ(device.queue(), row.queue);
    }

    // Major 22 has the third row, and what is merged is not counted.
    CHECK_EQ(kstat.drives[2].writes, 4);
    // Five blocks were written and block 2 was merged, which leaves four of 2 sectors. The totals
    // are absolute, so nothing else may have written to this drive before.
    CHECK_EQ(kstat.drives[2].sectors_written, 8);
}

void check_queue_of_a_unit()
{
    static constinit request_queue own_queue;
    held_device device{never_merging};
    blk_dev[never_merging].queue_function = [](dev_t) -> request_queue& { return own_queue; };
    device.submit(read, 5);
    CHECK_EQ(device.calls, 0);
    task_queue_run(tq_disk);
    CHECK_EQ(device.calls, 1);
    // The request went to own_queue, while queue() shows the major's default one.
    CHECK_EQ(device.queue(), "");

    // finish_all sees only the default queue, so this request is ended by hand before the
    // destructor invalidates its buffer. It has one buffer, so one call is enough.
    end_that_request_first(*own_queue.front(), true, "held");
    end_that_request_last(*own_queue.front());
    blk_dev[never_merging].queue_function = nullptr;
}

// kflushd must not wait for a device whose requests could be waiting for kflushd.
void check_stacked_device()
{
    constexpr u32 half_the_write_slots = 21;
    held_device device{STACKED_MAJOR};
    // Makes 22 buffers due, 0 to 21, one more than kflushd may have under way here; the last must
    // stay dirty and unlocked.
    for (u32 block = 0; block <= half_the_write_slots; ++block) {
        ref<buffer_head> due = device.buffer(block);
        due->uptodate = true;
        mark_buffer_dirty(*due, buffer_age::data);
        due->flush_time = jiffies;
    }
    // Waits up to five seconds for kflushd to send the first one.
    for (int tick = 0; tick <= 5 * HZ && !device.buffer(0)->locked; ++tick) {
        sleep_ticks(1);
    }
    CHECK(device.buffer(half_the_write_slots - 1)->locked);
    ref<buffer_head> last = device.buffer(half_the_write_slots);
    CHECK(last->dirty && !last->locked);
}

void check_page_with_holes()
{
    held_device device{merging_anywhere};
    ref<page_frame> page = allocate_page(ALLOC_KERNEL);
    // Ones, so that the zeroing of the hole can be seen.
    memset(page->data(), 1, PAGE_SIZE);
    lock_page_wait(*page);
    page->clear(PAGE_UPTODATE);
    // Block 0 marks a hole, the page's second KB. Blocks 4 and 5 lie on either side of it but are
    // neighbours on the disk, so they share a request.
    constexpr u32 blocks[] = {4, 0, 5, 9};
    brw_page(read, *page, device.number, blocks, KB, true);
    CHECK_EQ(device.queue(), "4+2 9+1");
    CHECK(page->has(PAGE_LOCKED) && page->data()[KB] == 0);

    device.finish_all();
    CHECK(!page->has(PAGE_LOCKED) && page->has(PAGE_UPTODATE));
}

void check_refusals()
{
    held_device device{merging_anywhere};
    // 1000 is the first block past the end. The last one, counted in sectors, wraps in 32 bits to
    // 2, which would look like a valid place.
    for (u32 block : {1000U, 1000U, 0x80000001U})
        CHECK(!bread(device.number, block, KB), "block %u", block);

    // Still mapped, as the second read of block 1000 needs, and failed for whoever looks.
    ref<buffer_head> beyond = device.submit(write, 1001);
    CHECK(!beyond->locked && !beyond->uptodate && !beyond->dirty && beyond->mapped);
    CHECK_EQ(write_buffer_now(*beyond), -EIO);
    CHECK(!bread(device.number, 0, 512));
    CHECK(!bread(make_device(99, 0), 7, KB));
    CHECK(!device.submit(block_command{9}, 0)->locked);

    set_device_ro(device.number, true);
    device.submit(write, 1);
    set_device_ro(device.number, false);
    // A failed write is still reported here, after the device has become writable again.
    CHECK_EQ(fsync_dev(device.number), -EIO);
    set_device_ro(make_device(255, 0), true);
    CHECK(!is_read_only(make_device(255, 0)));
    CHECK_EQ(device.queue(), "");

    device.submit(read, 999);
    CHECK_EQ(device.queue(), "999+1");
}

void check_cache()
{
    held_device device{merging_anywhere};
    CHECK(!breada(device.number, 5, KB, 100, 100));
    // Read-ahead from block 5 stops at a buffer that is already up to date, so 8 is read and 10 is
    // not.
    device.buffer(9)->uptodate = true;
    device.finish_soon();
    CHECK(breada(device.number, 5, KB, 0, 100 * KB));
    CHECK(device.buffer(8)->uptodate && !device.buffer(10)->uptodate);

    bforget(device.buffer(8));
    CHECK(!get_hash_table(device.number, 8, KB));
    // The reference ends with this statement, so __brelse gets a buffer that this function no
    // longer holds.
    buffer_head* unused = device.buffer(7).get();
    __brelse(*unused);

    ref<buffer_head> held = device.buffer(5);
    CHECK(device.buffer(5) == held && device.buffer(5, 2 * KB) != held);
    invalidate_buffers(device.number);
    // Invalidating spares a buffer that is in use; changing the block size, below, does not.
    CHECK(held->uptodate && !device.buffer(6)->uptodate);
    set_blocksize(device.number, 2 * KB);
    CHECK(!held->uptodate && !get_hash_table(device.number, 6, KB));
    // block_sizes is shared by the devices of this module, so the next one would otherwise start
    // with 2 KB blocks.
    set_blocksize(device.number, KB);
}

void check_names()
{
    constexpr struct {
        // The minor shifted right by `shift` is the drive, the bits below it the partition. Minor
        // 163 of major 65 is drive 10, partition 3; majors from 65 on continue after 16 drives
        // each, so it is drive 26, "sdaa3".
        unsigned major, minor, shift;
        const char* name;
    } rows[] = {
        {3, 64, 6, "hdb"},  {22, 0, 6, "hdc"},    {8, 17, 4, "sdb1"},    {65, 16, 4, "sdr"},
        {66, 0, 4, "sdag"}, {71, 160, 4, "sdds"}, {65, 163, 4, "sdaa3"},
    };
    for (auto row : rows) {
        gendisk disk{.major = row.major, .major_name = "sd", .minor_shift = row.shift};
        gendisk_head.push_front(disk);
        CHECK_EQ(partition_name(make_device(row.major, row.minor)), row.name);
        // The list links to a local object, which must leave it before the round ends.
        disk.link.unlink();
    }
    CHECK_EQ(partition_name(0x2a01), "[dev 2a:01]");
    CHECK_EQ(bdevname(0x0102), "ramdisk(1,2)");
    CHECK_EQ(cdevname(0xff02), "unknown-char(255,2)");
}

void check_registry()
{
    static constinit const open_file_operations first = {}, second = {};
    // Major 0 asks for a free one, handed out from 254 downwards.
    CHECK_EQ(register_chrdev(0, "one", first), 254);
    CHECK_EQ(register_chrdev(0, "two", second), 253);
    CHECK_EQ(register_chrdev(254, "two", second), -EBUSY);
    // The same operations may register again, and the new name replaces the old, so "one" no
    // longer unregisters it.
    CHECK_EQ(register_chrdev(254, "renamed", first), 0);
    CHECK_EQ(register_blkdev(255, "one", first), -EINVAL);
    CHECK_EQ(unregister_chrdev(254, "one"), -EINVAL);
    CHECK_EQ(unregister_blkdev(254, "renamed"), -EINVAL);
    CHECK_EQ(unregister_chrdev(254, "renamed"), 0);
    CHECK_EQ(unregister_chrdev(253, "two"), 0);
}

} // namespace

int init_module()
{
    // Each check gives back what it registers or sets up, so the next can use the same majors.
    check_elevator();
    check_merging();
    check_slots();
    check_rules_by_major();
    check_queue_of_a_unit();
    check_stacked_device();
    check_page_with_holes();
    check_refusals();
    check_cache();
    check_names();
    check_registry();
    return 0;
}
