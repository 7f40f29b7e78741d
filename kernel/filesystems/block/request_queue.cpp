// The queues of block requests: the pool, plugging, merging, the elevator and completion.
//
// Everything here runs with interrupts masked, since drivers finish requests in their handlers.
// Nothing is allocated on the way to a device.

#include "request_queue.h"

#include "core/printk.h"
#include "core/scheduler.h"
#include "core/semaphore.h"
#include "core/statistics.h"
#include "major_rules.h"
#include "ramdisk.h"

// Turns buffer transfers into sector-ordered requests for the drivers and retires them as they
// finish. A transfer first tries to join a waiting request; failing that, it takes a slot from one
// fixed pool shared by all majors and is placed in its queue's sweep. A plugged device collects
// requests until its task in tq_disk runs, which then starts the driver. The driver ends a request
// buffer by buffer with end_that_request_first, and once that returns false, end_that_request_last
// frees the slot and wakes those waiting for one.
blk_dev_entry blk_dev[MAJOR_COUNT];
task_queue tq_disk;

namespace {

constexpr unsigned DEFAULT_MAX_SECTORS = 244;

io_request requests[REQUEST_COUNT];
unsigned cursor; // the slot that was handed out last
// The limit that `cursor` was last used with; the cursor means nothing under another one.
unsigned cursor_limit;
constinit wait_head wait_for_request;

// Searches downward from the slot below the cursor, wrapping to `limit - 1`, and tries the
// cursor's own slot last. With a limit of 64 and the cursor at 0, it tries 63, 62 and so on down
// to 0. Returns null when all of those are taken.
io_request* get_request(unsigned limit, dev_t device)
{
    if (limit == 0)
        panic("get_request(%d): impossible!\n", limit);

    interrupt_guard masked;
    // A cursor at 50 would never be met again under a limit of 32, and the search below would not
    // end, so a changed limit starts from 0.
    if (std::exchange(cursor_limit, limit) != limit)
        cursor = 0;
    unsigned slot = cursor;
    do {
        slot = (slot ? slot : limit) - 1;
        if (!requests[slot].active) {
            cursor = slot;
            requests[slot] = {.active = true, .device = device};
            return &requests[slot];
        }
    } while (slot != cursor);
    return nullptr;
}

// May sleep, so it must not be called with a queue half changed. The condition claims the slot
// itself, so nobody can take it between the wakeup and the return.
io_request* wait_for_free_request(unsigned limit, dev_t device)
{
    io_request* request;
    wait_until(wait_for_request, [&] {
        request = get_request(limit, device);
        // Requests held back by a plug would never finish and free their slots, so the devices are
        // started before sleeping.
        if (!request)
            task_queue_run(tq_disk);
        return request != nullptr;
    });
    return request;
}

// Also serves a request that was absorbed by its neighbour and is still linked in the queue. The
// slot is marked free before the wakeup, so that a woken sleeper finds it.
void free_request(io_request& request)
{
    request.link.unlink_if_linked();
    request.active = false;
    if (wait_for_request.has_sleepers())
        wake_sleepers(wait_for_request);
}

request_queue& queue_of(blk_dev_entry& entry, dev_t device)
{
    return entry.queue_function ? entry.queue_function(device) : entry.queue;
}

void plug_device(blk_dev_entry& entry)
{
    if (!entry.queue.empty())
        return;
    entry.plugged = true;
    task_queue_add(entry.plug_task, tq_disk);
}

// Whether `request` could take in `sectors` more of the same kind.
bool has_room(const io_request& request, block_command command, dev_t device, u32 sectors)
{
    const unsigned* largest = minor_entry(max_sectors, device);
    // A request with a semaphore has someone waiting for exactly that transfer, so it is left
    // alone. Under the default limit, 242 sectors can take 2 more, but 244 cannot.
    return !request.semaphore && request.command == command && request.device == device &&
           request.sector_count + sectors <= (largest ? *largest : DEFAULT_MAX_SECTORS);
}

void append(io_request& request, buffer_head& first, buffer_head& last, u32 sectors)
{
    request.last->request_next = &first;
    request.last = &last;
    request.sector_count += sectors;
}

// The driver starts at the first buffer, so its address, its length and the starting sector must
// all move to the new one.
void prepend(io_request& request, buffer_head& buffer, u32 sectors)
{
    buffer.request_next = std::exchange(request.first, &buffer);
    request.buffer = buffer.data;
    request.current_sector_count = sectors;
    request.sector -= sectors;
    request.sector_count += sectors;
}

// A request that has grown at its end may now reach the one behind it.
void absorb_next(io_request& request)
{
    io_request* next = request_queue::after(request);
    // If sectors 100 to 107 have just grown to 109 and the next request starts at 110, the two
    // become one and a slot comes free.
    if (!next || next->semaphore || next->sector != request.sector + request.sector_count ||
        !has_room(request, next->command, next->device, next->sector_count))
        return;
    append(request, *next->first, *next->last, next->sector_count);
    free_request(*next);
}

bool merge(blk_dev_entry& entry, request_queue& queue, merging rule, block_command command,
           buffer_head& buffer)
{
    if (rule == merging::never)
        return false;

    u32 sectors = buffer.size / SECTOR_SIZE;
    // While the device is plugged its driver has not been started, so even the front request may
    // still grow.
    const io_request* in_service =
        rule == merging::behind_front && !entry.plugged ? queue.front() : nullptr;
    for (io_request& request : queue) {
        if (&request == in_service || !has_room(request, command, buffer.real_device, sectors))
            continue;
        // A buffer of 2 sectors at 108 joins the end of a request for 100 to 107, or the start of
        // one that begins at 110.
        if (request.sector + request.sector_count == buffer.real_sector) {
            append(request, buffer, buffer, sectors);
            absorb_next(request);
            return true;
        }
        if (request.sector == buffer.real_sector + sectors) {
            prepend(request, buffer, sectors);
            return true;
        }
    }
    return false;
}

// The drive's row of the statistics, or a number beyond the last.
unsigned drive_number(dev_t device)
{
    constexpr unsigned eight_bit_disk_major = 13;
    // Bit 6 of the minor tells the two units apart: minor 65 gives 1, so on the second controller
    // it is drive 3.
    unsigned second_unit = minor_of(device) >> 6 & 1;
    switch (major_of(device)) {
    case HD_MAJORS[0]:
    case eight_bit_disk_major:
        return second_unit;
    case HD_MAJORS[1]:
        return 2 + second_unit;
    case SD_MAJOR:
        return minor_of(device) >> 4;
    default:
        return kernel_statistics::drive_count;
    }
}

// Runs once for each request as it is queued, so buffers merged into it later are not counted.
void drive_stat_acct(const io_request& request)
{
    unsigned number = drive_number(request.device);
    if (number >= kernel_statistics::drive_count)
        return;

    kernel_statistics::drive& drive = kstat.drives[number];
    bool reading = request.command == block_command::read;
    ++drive.requests;
    ++(reading ? drive.reads : drive.writes);
    (reading ? drive.sectors_read : drive.sectors_written) += request.sector_count;
}

bool is_before(const io_request& a, const io_request& b)
{
    return a.device < b.device || (a.device == b.device && a.sector < b.sector);
}

// Whether a request goes between two neighbours of a sweep: after the first and before the second,
// or, where the sweep turns between them, after the first or before the second.
bool belongs_between(const io_request& previous, const io_request& request, const io_request& next)
{
    // On one device, that is a sector strictly inside the run that climbs from the first to the
    // second, going round past the last sector where it turns.
    if (previous.device == request.device && next.device == request.device)
        return request.sector - previous.sector - 1 < next.sector - previous.sector - 1;

    bool after_previous = is_before(previous, request);
    bool before_next = is_before(request, next);
    // If the first neighbour is on device 5 and the second on device 3, a request for device 6 or
    // 2 belongs between them, but one for device 4 does not.
    bool wraps = !is_before(previous, next);
    return wraps ? after_previous || before_next : after_previous && before_next;
}

// The queue is one upward sweep from its front, then another from the lowest sector. The first
// sweep of a plugged queue has not begun, so a request may still get in ahead of it.
void insert_in_sweep(request_queue& queue, io_request& request, bool plugged)
{
    io_request* previous = queue.front();
    if (!previous || (plugged && is_before(request, *previous))) {
        queue.push_front(request);
        return;
    }
    // With sectors 50, 90, 10 queued on one device, 70 goes after 50, 95 and 5 go after 90, and 20
    // fits no gap and ends up last.
    while (io_request* next = request_queue::after(*previous)) {
        if (belongs_between(*previous, request, *next))
            break;
        previous = next;
    }
    request.link.link_after(previous->link);
}

void queue_request(blk_dev_entry& entry, io_request& request, major_rules rules)
{
    drive_stat_acct(request);

    interrupt_guard masked;
    request_queue& queue = queue_of(entry, request.device);
    // Must be read before the insertion. A driver that is already busy finds the new request in
    // its queue and needs no call.
    bool was_idle = queue.empty() && !entry.plugged;
    // The plug belongs to the whole entry. Where a function chooses among queues, it does not show
    // that this one's sweep has yet to begin, so the front is kept.
    insert_in_sweep(queue, request, entry.plugged && !entry.queue_function);
    if (was_idle || (rules.hears_every_request && !entry.plugged))
        entry.request_function();
}

} // namespace

extern io_lock io_request_lock [[gnu::alias("_ZN12_GLOBAL__N_116wait_for_requestE")]];

bool queue_transfer(unsigned major, block_command command, buffer_head& buffer, unsigned slot_limit,
                    bool may_wait)
{
    blk_dev_entry& entry = blk_dev[major];
    major_rules rules = rules_for(major);
    buffer.request_next = nullptr;
    {
        interrupt_guard masked;
        request_queue& queue = queue_of(entry, buffer.real_device);
        // Plugging before the request is queued makes queue_request leave the driver idle, so that
        // neighbouring buffers can still merge.
        if (queue.empty() && rules.plugs)
            plug_device(entry);
        if (merge(entry, queue, rules.merges, command, buffer))
            return true;
    }

    if (rules.half_the_slots)
        slot_limit /= 2;
    io_request* request = get_request(slot_limit, buffer.real_device);
    if (!request && !may_wait)
        return false;
    // The wait runs tq_disk, which may remove the plug set above. queue_request then sees an idle,
    // unplugged device and starts it directly.
    if (!request)
        request = wait_for_free_request(slot_limit, buffer.real_device);

    // The request is in no queue yet, so it can be filled in with interrupts enabled.
    request->command = command;
    request->sector = buffer.real_sector;
    request->sector_count = request->current_sector_count = buffer.size / SECTOR_SIZE;
    request->buffer = buffer.data;
    request->first = request->last = &buffer;
    queue_request(entry, *request, rules);
    return true;
}

void unplug_device(void* data)
{
    auto& entry = *static_cast<blk_dev_entry*>(data);
    interrupt_guard masked;
    // An entry with a queue function is called even if its own queue is empty, since its requests
    // may wait in others.
    if (std::exchange(entry.plugged, false) && (!entry.queue.empty() || entry.queue_function))
        entry.request_function();
}

// Ends the first buffer only. True means that more remain and the request is set up for the next
// one; false means that the caller must go on to end_that_request_last. After a success, the
// driver has already advanced the sector and the counts.
bool end_that_request_first(io_request& request, bool uptodate, const char* driver_name)
{
    request.errors = 0;
    if (!uptodate)
        printk("end_request: I/O error, dev %s (%s), sector %u\n", kdevname(request.device),
               driver_name, request.sector);

    buffer_head* buffer = request.first;
    if (!buffer)
        return false;
    if (!uptodate) {
        u32 sectors = buffer->size / SECTOR_SIZE;
        // Drops what is left of the failed buffer, even if part of it was transferred: with
        // 2-sector buffers, both 8 and 7 remaining sectors become 6.
        request.sector_count = align_down(request.sector_count - 1, sectors);
        request.sector = align_down(request.sector + sectors, sectors);
    }
    // The buffer is unlinked before its completion runs, since it is no longer the request's to
    // read afterwards.
    request.first = std::exchange(buffer->request_next, nullptr);
    buffer->completion(*buffer, uptodate);
    if (!request.first)
        return false;

    request.buffer = request.first->data;
    request.current_sector_count = request.first->size / SECTOR_SIZE;
    if (request.sector_count < request.current_sector_count) {
        request.sector_count = request.current_sector_count;
        printk("end_request: buffer-list destroyed\n");
    }
    return true;
}

void end_that_request_last(io_request& request)
{
    if (request.semaphore)
        sem_up(*request.semaphore);
    free_request(request);
}

BOOT_CODE void block_layer_setup()
{
    // Each task carries its own entry, which is how unplug_device knows what to start. This must
    // be done before the first transfer is queued.
    for (blk_dev_entry& entry : blk_dev)
        entry.plug_task = {.routine = unplug_device, .data = &entry};
    ramdisk_setup();
}
