// Writing dirty buffers back: the sync calls, and the thread kflushd.

#include "vfs/buffer_flush.h"

#include "buffer_lists.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "cpu_board/user_access.h"
#include "filesystems/block.h"
#include "lib/string.h"
#include "vfs/descriptors.h"
#include "vfs/syscalls.h"

bdflush_parameters bdflush_tunables = {40, 500, 64, 256, 15, 30 * HZ, 5 * HZ, 1884, 2};
const bdflush_parameters bdflush_minimum = {0, 10, 5, 25, 0, HZ, HZ, 1, 1};
const bdflush_parameters bdflush_maximum = {100,       50000,     20000, 20000, 1000,
                                            6000 * HZ, 6000 * HZ, 2047,  5};
bool too_many_dirty;

namespace {

constexpr long KFLUSHD_INTERVAL = 5 * HZ;

// Functions of the bdflush call. From the second on they come in pairs: get, then set.
constexpr int FLUSH_EVERYTHING = 1;
constexpr int FIRST_PARAMETER_FUNCTION = 2;

task_record* kflushd_task;
constinit wait_head kflushd_wait;
constinit wait_head kflushd_done;

int dirty_count()
{
    return lru_list_of(buffer_list::dirty).count;
}

int dirty_limit()
{
    return bdflush_tunables[bdflush::dirty_limit];
}

// Starts the write of a buffer that is dirty and idle, and tells whether the device took it. Its
// lock keeps the buffer from being freed while this sleeps.
bool start_write(buffer_head& buffer, block_command command = block_command::write)
{
    ll_rw_block(command, buffer);
    return !buffer.dirty;
}

// A sync first starts all the writes that it can, so that they are sorted and merged. Then it
// waits, and writes what was locked the first time. Last it waits for those, but chases no new
// writer.
enum class sync_pass : u8 { start, wait_and_write, wait };

struct sync_outcome {
    bool unfinished = false;
    int error = 0;
};

void sync_buffer(buffer_head& buffer, sync_pass pass, sync_outcome& outcome)
{
    if (pass != sync_pass::start)
        wait_on_buffer(buffer);

    if (buffer.locked) {
        outcome.unfinished = true;
    } else if (buffer.dirty && pass != sync_pass::wait) {
        start_write(buffer);
        outcome.unfinished = true;
    } else if (!buffer.failed()) {
        refile_buffer(buffer);
    } else if (pass == sync_pass::start) {
        outcome.unfinished = true;
    } else {
        outcome.error = -EIO;
        if (!buffer.dirty)
            move_to_lru_list(buffer, buffer_list::clean);
    }
}

void run_sync_pass(dev_t device, sync_pass pass, sync_outcome& outcome)
{
    outcome.unfinished = false;
    for (buffer_list which : {buffer_list::dirty, buffer_list::locked}) {
        for_each_buffer(which, device, [&](buffer_head& buffer) {
            sync_buffer(buffer, pass, outcome);
            return true;
        });
    }
}

int sync_file_systems(dev_t device, bool wait)
{
    // Storing inodes dirties further buffers; the rest can be on their way meanwhile.
    write_dirty_buffers(device, false);
    sync_supers(device);
    write_dirty_inodes(device);
    return write_dirty_buffers(device, wait);
}

void refile_finished_buffers()
{
    for_each_buffer(buffer_list::locked, NO_DEVICE, [](buffer_head& buffer) {
        refile_buffer(buffer);
        return true;
    });
}

// Returns how many writes it started.
int write_due_buffers()
{
    int written = 0;
    for_each_buffer(buffer_list::dirty, NO_DEVICE, [&](buffer_head& buffer) {
        if (!buffer.dirty) {
            refile_buffer(buffer);
        } else if (!buffer.locked && (too_many_dirty || time_reached(buffer.flush_time))) {
            // To wait for a stacked device could be to wait for writes that only kflushd starts.
            bool may_wait = written == 0 || major_of(buffer.device) != STACKED_MAJOR;
            written +=
                start_write(buffer, may_wait ? block_command::write : block_command::write_behind);
        }
        return too_many_dirty || written <= dirty_limit();
    });
    return written;
}

void flush_all_dirty_buffers()
{
    sync_supers(NO_DEVICE);
    write_dirty_inodes(NO_DEVICE);
    write_dirty_buffers(NO_DEVICE, false);
    task_queue_run(tq_disk);
}

} // namespace

int write_dirty_buffers(dev_t device, bool wait)
{
    sync_outcome outcome;
    for (sync_pass pass : {sync_pass::start, sync_pass::wait_and_write, sync_pass::wait}) {
        run_sync_pass(device, pass, outcome);
        if (!wait || !outcome.unfinished)
            break;
    }
    return outcome.error;
}

int sync_dev(dev_t device)
{
    return sync_file_systems(device, false);
}

int fsync_dev(dev_t device)
{
    return sync_file_systems(device, true);
}

bool has_deferred_writes(dev_t device)
{
    bool found = false;
    for_each_buffer(buffer_list::dirty, device, [&](const buffer_head& buffer) {
        found = buffer.dirty && buffer.deferred;
        return !found;
    });
    return found;
}

int file_fsync(open_file&, dentry& entry)
{
    inode& node = *entry.inode;
    write_inode_now(node);

    superblock& super = *node.superblock;
    wait_on_super(super);
    if (super.operations && super.operations->write_super)
        super.operations->write_super(super);
    return write_dirty_buffers(node.device, true);
}

void check_dirty_balance(dev_t)
{
    too_many_dirty = dirty_count() > 2 * dirty_limit();
    if (dirty_count() > dirty_limit())
        wake_kflushd(too_many_dirty);
}

void wake_kflushd(bool wait)
{
    if (current == kflushd_task)
        return;
    if (wait)
        task_queue_run(tq_disk);
    wake_sleepers(kflushd_wait);
    if (wait)
        sleep_on(kflushd_done);
}

int kflushd(void*)
{
    current->session = current->pgrp = 1;
    copy_string(current->comm, "kflushd");
    kflushd_task = current;

    for (;;) {
        refile_finished_buffers();
        bool progressed = write_due_buffers() > 0;
        task_queue_run(tq_disk);
        wake_sleepers(kflushd_done);

        // Buffers that cannot be written now are not worth spinning for.
        if (progressed && too_many_dirty && dirty_count() >= dirty_limit()) {
            reschedule_if_needed();
            continue;
        }
        too_many_dirty = false;
        flush_signals(*current);
        interruptible_sleep_on_timeout(kflushd_wait, KFLUSHD_INTERVAL);
    }
}

long sys_sync()
{
    fsync_dev(NO_DEVICE);
    return 0;
}

long sys_fsync(unsigned descriptor)
{
    ref<open_file> file = file_from_descriptor(descriptor);
    if (!file)
        return -EBADF;
    auto fsync = file->operation(&open_file_operations::fsync);
    if (!fsync)
        return -EINVAL;

    semaphore_guard no_writers{file->inode().sem};
    return fsync(*file, *file->dentry);
}

long sys_fdatasync(unsigned descriptor)
{
    return sys_fsync(descriptor);
}

long sys_bdflush(int function, long data)
{
    if (!capable(capability::sys_admin))
        return -EPERM;
    if (function == FLUSH_EVERYTHING)
        flush_all_dirty_buffers();
    if (function < FIRST_PARAMETER_FUNCTION)
        return 0;

    unsigned index = (function - FIRST_PARAMETER_FUNCTION) / 2;
    if (index >= bdflush_tunables.size())
        return -EINVAL;
    if (function % 2 == 0) {
        user_ptr<int> word{static_cast<address_t>(data)};
        if (!user_access_ok(word, sizeof(int)))
            return -EINVAL;
        return user_write_value(bdflush_tunables[index], word);
    }
    if (data < bdflush_minimum[index] || data > bdflush_maximum[index])
        return -EINVAL;
    bdflush_tunables[index] = data;
    return 0;
}
