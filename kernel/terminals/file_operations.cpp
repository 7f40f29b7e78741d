// The operations of a terminal file, before and after a hang-up.

#include "abi/poll.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "n_tty.h"
#include "tty_core.h"

#include <algorithm>

// Serves reads, writes, polls and asynchronous notification on terminal files, mostly by passing
// them to the line discipline. Which of the two operation tables a file points to records whether
// it has been hung up; the second gives fixed answers, such as end of file for a read. Writes are
// cut into pieces under the inode's semaphore, and those to a console file go to console_redirect
// while it is set.
tty_record* console_redirect;

namespace {

// Between two pieces of a write, signals and other tasks get their turn.
constexpr size_t WRITE_PIECE = 8 * KB;

bool is_positioned(const open_file& file, const s64& position)
{
    // Compares addresses, not values: an ordinary call passes the file's own position, a
    // positioned one a separate variable. A terminal has no offsets to honour.
    return &position != &file.position;
}

s64 tty_lseek(open_file&, s64, unsigned)
{
    return -ESPIPE;
}

long tty_read(open_file& file, user_ptr<char> buffer, size_t count, s64& position)
{
    if (is_positioned(file, position))
        return -ESPIPE;
    tty_record* tty = tty_magic_check(file, "tty_read");
    if (!tty || tty->has_flag(tty_flag::io_error) || !tty->ldisc.ops.read)
        return -EIO;

    // Only bytes actually read move the access time; end of file and errors leave it alone.
    long result = tty->ldisc.ops.read(*tty, file, buffer.as<u8>(), count);
    if (result > 0)
        file.inode().access_time = current_second();
    return result;
}

// Looks the terminal up for every piece: the file keeps no redirect target alive.
long write_piece(open_file& file, user_ptr<const u8> buffer, size_t count)
{
    tty_record* tty = console_redirect && is_console_file(file)
                          ? console_redirect
                          : tty_magic_check(file, "tty_write");
    if (!tty || !tty->driver.ops.write || tty->has_flag(tty_flag::io_error) ||
        !tty->ldisc.ops.write)
        return -EIO;
    return tty->ldisc.ops.write(*tty, file, buffer, std::min(count, WRITE_PIECE));
}

long tty_write(open_file& file, user_ptr<const char> buffer, size_t count, s64& position)
{
    if (is_positioned(file, position))
        return -ESPIPE;
    inode& node = file.inode();
    // Held across all pieces, so that writers through the same inode cannot interleave theirs.
    // Nothing has been written yet, so an interrupted wait can be restarted.
    if (sem_down_interruptible(node.sem))
        return -ERESTARTSYS;
    // Takes over the semaphore acquired above and releases it on every return below.
    semaphore_guard turn{node.sem, semaphore_guard::adopt{}};

    size_t written = 0;
    for (;;) {
        long result = write_piece(file, buffer.as<const u8>() + written, count - written);
        // An error is reported only if nothing went out. A write of 20000 bytes goes as 8192, 8192
        // and 3616 if the discipline takes each piece whole; should the second fail, the caller
        // gets 8192.
        if (result <= 0 && !written)
            return result;
        if (result <= 0)
            break;
        written += result;
        if (written == count || signal_pending())
            break;
        reschedule_if_needed();
    }
    node.modification_time = current_second();
    return written;
}

unsigned tty_poll(open_file& file, poll_wait_table* table)
{
    tty_record* tty = tty_magic_check(file, "tty_poll");
    return tty ? tty->call_discipline(&ldisc_ops::poll, file, table) : 0;
}

int tty_release(inode&, open_file* file)
{
    release_dev(*file);
    return 0;
}

long hung_up_tty_read(open_file& file, user_ptr<char>, size_t, s64& position)
{
    return is_positioned(file, position) ? -ESPIPE : 0;
}

long hung_up_tty_write(open_file& file, user_ptr<const char>, size_t, s64& position)
{
    return is_positioned(file, position) ? -ESPIPE : -EIO;
}

unsigned hung_up_tty_poll(open_file&, poll_wait_table*)
{
    // Reports everything as ready, so that a poller wakes and learns of the hang-up from its next
    // call.
    return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM;
}

int hung_up_tty_ioctl(inode&, open_file&, unsigned request, unsigned long)
{
    return request == tty_request::set_foreground_group ? -ENOTTY : -EIO;
}

} // namespace

int tty_fasync(int descriptor, open_file& file, bool on)
{
    tty_record* tty = tty_magic_check(file, "tty_fasync");
    if (!tty)
        return 0;
    // Zero means the list kept its members, perhaps with a new descriptor for a file already on
    // it, so the settings below stay as they are.
    if (int changed = fasync_helper(descriptor, file, on, tty->fasync); changed <= 0)
        return changed;

    // With listeners, a single character must be enough to announce input. The high threshold
    // returns only after the last listener leaves, and a sleeping reader's own threshold is not
    // disturbed.
    if (!tty->read_wait.has_sleepers() && (on || tty->fasync.empty()))
        tty->n_tty.minimum_to_wake = on ? 1 : RING_SIZE;
    // An owner chosen earlier is kept. A negative pid stands for a process group: foreground group
    // 42 is stored as -42.
    if (on && !file.owner.pid) {
        file.owner.pid = tty->pgrp > 0 ? -tty->pgrp : current->pid;
        file.owner.uid = current->uid;
        file.owner.euid = current->euid;
    }
    return 0;
}

bool tty_hung_up_p(const open_file& file)
{
    return file.operations == &hung_up_tty_operations;
}

constinit const open_file_operations tty_file_operations = {
    .seek = tty_lseek,
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

constinit const open_file_operations hung_up_tty_operations = {
    .seek = tty_lseek,
    .read = hung_up_tty_read,
    .write = hung_up_tty_write,
    .poll = hung_up_tty_poll,
    .ioctl = hung_up_tty_ioctl,
    .release = tty_release,
};
