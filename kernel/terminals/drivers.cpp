// The registry of terminal drivers, each of which owns a range of device numbers.

#include "core/printk.h"
#include "filesystems/procfs.h"
#include "tty_core.h"
#include "vfs/devices.h"

// Keeps the terminal drivers in a list, newest first, and finds the one that serves a device
// number. Registration claims the major and completes the driver before linking it, so a lookup
// finds it ready. Drivers may share a major and differ in their minors, which is why unregistering
// one passes the major on if another still uses it.
constinit list<tty_driver_desc, &tty_driver_desc::link> tty_drivers;

namespace {

void tty_default_put_char(tty_record& tty, u8 character)
{
    tty.call_driver(&tty_driver_ops::write, tty_source{&character}, size_t{1});
}

// Leaves the major to the oldest other driver that shares it, or gives it up.
int leave_major(const tty_driver_desc& driver)
{
    // Registration pushes to the front, so the reversed walk meets the oldest driver first.
    for (const tty_driver_desc& other : tty_drivers.reversed()) {
        if (&other != &driver && other.major == driver.major) {
            register_chrdev(other.major, other.name, tty_file_operations);
            return 0;
        }
    }
    return unregister_chrdev(driver.major, driver.name);
}

} // namespace

int tty_register_driver(tty_driver_desc& driver)
{
    if (driver.flags & tty_driver_flag::installed)
        return 0;

    int result = register_chrdev(driver.major, driver.name, tty_file_operations);
    if (result < 0)
        return result;
    // A major of 0 asks register_chrdev to pick one, which it returns. Lookups compare the major,
    // so it has to be stored.
    if (!driver.major)
        driver.major = result;
    if (!driver.ops.put_char)
        driver.ops.put_char = tty_default_put_char;

    tty_drivers.push_front(driver);
    proc_tty_add_driver(driver);
    return result;
}

int tty_unregister_driver(tty_driver_desc& driver)
{
    if (driver.refcount && *driver.refcount)
        return -EBUSY;
    if (!driver.link.linked())
        return -ENOENT;
    // Failing here leaves the driver linked and still findable.
    if (int error = leave_major(driver))
        return error;

    driver.link.unlink();
    proc_tty_remove_driver(driver);
    return 0;
}

// The minor range is half open: minor_start 64 with num 4 matches minors 64 to 67.
tty_driver_desc* tty_driver_for_device(dev_t device)
{
    int major = major_of(device);
    int minor = minor_of(device);
    for (tty_driver_desc& driver : tty_drivers)
        if (driver.major == major && minor >= driver.minor_start &&
            minor < driver.minor_start + driver.num)
            return &driver;
    return nullptr;
}

tty_name tty_device_name(const tty_record* tty)
{
    tty_name name;
    bounded_writer out{name.text};
    // The base shifts the printed number only: name "tty", index 0 and name_base 1 give "tty1".
    if (tty)
        out.print("%s%d", tty->driver.name, tty->index() + tty->driver.name_base);
    else
        out.append("NULL tty");
    return name;
}
