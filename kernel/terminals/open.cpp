// Opening a terminal: from the special file's number to a record, a driver and perhaps a session.

#include "core/console.h"
#include "core/identity.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "terminals/console.h"
#include "tty_core.h"

namespace {

// Opens a terminal by looking up or building its record, running the driver's open, and then
// deciding whether the caller's session takes it. tty_open drives the loop; one pass through
// try_open is a full attempt that releases the record again if the driver step fails, so a retry
// starts afresh from the device number. The record travels in file.private_data, which release_dev
// reads to undo the open.
constexpr dev_t FIRST_VIRTUAL_CONSOLE = make_device(TTY_MAJOR, 1);
constexpr int MAX_CALLOUT_WARNINGS = 5;

int callout_warnings;

dev_t console_device()
{
    for (console& candidate : console_list)
        if (candidate.device)
            return candidate.device(candidate);
    return NO_DEVICE;
}

// The terminal that a special file stands for.
error_or<tty_record*> find_terminal(dev_t device)
{
    switch (device) {
    case CONTROLLING_TTY_DEVICE:
        return current->tty ? init_dev(current->tty->device) : -ENXIO;
    case FOREGROUND_CONSOLE_DEVICE:
        return init_dev(FIRST_VIRTUAL_CONSOLE + foreground_console);
    case CONSOLE_DEVICE:
        return init_dev(console_device());
    default:
        return init_dev(device);
    }
}

int open_driver(tty_record& tty, open_file& file, dev_t device)
{
    if (!tty.driver.ops.open)
        return -ENODEV;

    // An alias of a terminal that is already in use does not wait for carrier.
    u32 flags = file.flags;
    // The flag is lent to the driver for this one call. The caller's own flags are put back below,
    // so later reads and writes still block as asked.
    if (device == CONTROLLING_TTY_DEVICE || device == CONSOLE_DEVICE)
        file.flags |= O_NONBLOCK;
    int error = tty.driver.ops.open(tty, file);
    file.flags = flags;

    // The driver is already open when exclusive use is refused; the error makes try_open call
    // release_dev, which closes it again.
    if (!error && tty.has_flag(tty_flag::exclusive) && !is_superuser())
        return -EBUSY;
    return error;
}

bool becomes_controlling(const tty_record& tty, const open_file& file)
{
    if (file.flags & O_NOCTTY || is_console_file(file) || tty.is_pty_master())
        return false;
    return current->session_leader && !current->tty && !tty.session;
}

void warn_of_callout(const tty_record& tty)
{
    if (!tty.is(tty_type::serial, tty_subtype::callout) || tty.count != 1 ||
        callout_warnings == MAX_CALLOUT_WARNINGS)
        return;
    ++callout_warnings;
    printk("<4>tty_io: process %d (%s) used obsolete /dev/%s - update software to use "
           "/dev/ttyS%d\n",
           current->pid, current->comm, tty_device_name(&tty).text, tty.index());
}

int try_open(dev_t device, open_file& file)
{
    error_or<tty_record*> found = find_terminal(device);
    if (!found)
        return found.error();
    tty_record& tty = *found;
    // Set before the driver can fail, since release_dev finds the terminal through this field and
    // tty_count_check counts files by it.
    file.private_data = &tty;
    tty_count_check(tty, "tty_open");

    if (int error = open_driver(tty, file, device)) {
        release_dev(file);
        return error;
    }
    if (becomes_controlling(tty, file))
        tty_acquire(tty);
    warn_of_callout(tty);
    return 0;
}

} // namespace

bool is_console_file(const open_file& file)
{
    dev_t device = file.inode().special_device;
    return device == CONSOLE_DEVICE || device == FOREGROUND_CONSOLE_DEVICE;
}

int tty_open(inode& node, open_file& file)
{
    for (;;) {
        int error = try_open(node.special_device, file);
        if (error != -ERESTARTSYS || signal_pending())
            return error;

        // The terminal was closing, or the file was hung up while it waited.
        schedule();
        // Puts the terminal operations back for the next attempt, in case a hang-up replaced them.
        file.operations = &tty_file_operations;
    }
}
