// /proc/tty: the terminal drivers, the line disciplines, and a file for each driver that wants one.

#include "private.h"

#include "lib/compiler.h"
#include "terminals/tty.h"

namespace {

// Builds /proc/tty at boot and later adds or removes a file for each terminal driver that has a
// read or write function. register_terminal_entries has to come first: until it has set this
// directory, proc_tty_add_driver returns without doing anything. A driver's proc_entry remembers
// its file and links adding to removal. The readers write into read.page and leave it to
// read.window() to work out the result.
proc_node* procfs_tty_driver_dir;

// Null for a type that has no name.
const char* type_name(const tty_driver_desc& driver)
{
    using namespace tty_subtype;
    s16 subtype = driver.subtype;
    switch (driver.type) {
    case tty_type::system:
        // A subtype without a name of its own falls back to the plain name of the type.
        return subtype == controlling_terminal   ? "system:/dev/tty"
               : subtype == foreground_console   ? "system:vtmaster"
               : subtype == tty_subtype::console ? "system:console"
                                                 : "system";
    case tty_type::console:
        return "console";
    case tty_type::serial:
        return subtype == callout ? "serial:callout" : "serial";
    case tty_type::pty:
        return subtype == master ? "pty:master" : subtype == slave ? "pty:slave" : "pty";
    default:
        return nullptr;
    }
}

void describe_driver(bounded_writer& out, const tty_driver_desc& driver)
{
    // Sized for the longest range: two numbers of six characters with a dash between them, and the
    // terminator.
    char minors[sizeof "-32768--32768"];
    bounded_writer range{minors};
    range.print("%d", driver.minor_start);
    // A single minor is shown alone. A start of 64 with 4 minors gives "64-67".
    if (driver.num > 1)
        range.print("-%d", driver.minor_start + driver.num - 1);

    out.print("%-20s /dev/%-8s %3d %7s ", driver.driver_name ? driver.driver_name : "unknown",
              driver.name, driver.major, minors);
    if (const char* type = type_name(driver))
        out.print("%s\n", type);
    else
        out.print("type:%d.%d\n", static_cast<int>(driver.type), driver.subtype);
}

int read_drivers(proc_read& read)
{
    for (const tty_driver_desc& driver : tty_drivers) {
        describe_driver(read.page, driver);
        // Stops once the request is covered, so later drivers are not formatted for nothing.
        if (read.satisfied())
            break;
    }
    return read.window();
}

int read_disciplines(proc_read& read)
{
    for (const line_discipline& discipline : ldisc_table) {
        // The number shown is the slot's index in the table, so gaps stay visible when undefined
        // slots are skipped. The loop variable must remain a reference for the subtraction to
        // work.
        if (discipline.defined())
            read.page.print("%-10s %2d\n", discipline.name ? discipline.name : "???",
                            &discipline - ldisc_table);
    }
    return read.window();
}

// Expects data to point to the driver and read_proc to be set; proc_tty_add_driver installs this
// reader only in that case.
int read_driver_file(proc_read& read)
{
    static_cast<tty_driver_desc*>(read.data)->read_proc(read.page);
    return read.window();
}

} // namespace

BOOT_CODE void register_terminal_entries()
{
    // Without the parent directory none of the entries below could be placed, so nothing more is
    // tried.
    if (!create_proc_entry("tty", S_IFDIR, nullptr))
        return;
    create_proc_entry("tty/ldisc", S_IFDIR, nullptr);
    procfs_tty_driver_dir = create_proc_entry("tty/driver", S_IFDIR, nullptr);
    if (proc_node* entry = create_proc_entry("tty/ldiscs", 0, nullptr))
        entry->text_reader = read_disciplines;
    if (proc_node* entry = create_proc_entry("tty/drivers", 0, nullptr))
        entry->text_reader = read_drivers;
}

void proc_tty_add_driver(tty_driver_desc& driver)
{
    // A driver that already has an entry is left alone, so adding it twice does not make a second
    // file.
    if (!driver.driver_name || (!driver.read_proc && !driver.write_proc) || driver.proc_entry ||
        !procfs_tty_driver_dir)
        return;
    proc_node* entry = create_proc_entry(driver.driver_name, 0, procfs_tty_driver_dir);
    if (!entry)
        return;

    entry->text_reader = driver.read_proc ? read_driver_file : nullptr;
    entry->text_writer = driver.write_proc;
    entry->data = &driver;
    // This one ownership is the driver's, and proc_tty_remove_driver gives it up.
    entry->owners = 1;
    driver.proc_entry = entry;
}

void proc_tty_remove_driver(tty_driver_desc& driver)
{
    // The pointer is cleared as it is taken, so a second removal does nothing and the driver can
    // be added again.
    if (proc_node* entry = std::exchange(driver.proc_entry, nullptr))
        disown_proc_entry(*entry);
}
