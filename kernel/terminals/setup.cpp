// The order in which the terminals and the other character devices come up.

#include "terminals/setup.h"

#include "char_devices.h"
#include "core/console.h"
#include "core/printk.h"
#include "cpu_board/board_devices.h"
#include "cpu_board/serial.h"
#include "n_tty.h"
#include "terminals/console.h"
#include "tty_core.h"

namespace {

// These only claim the numbers of the devices that stand for other terminals.
constexpr tty_driver_desc system_driver(const char* path, dev_t device, s16 subtype)
{
    // `name` points into the same string, past the "/dev/" prefix: "/dev/tty0" gives "tty0". So
    // `path` must start with that prefix and must outlive the descriptor. `num` is 1, so each
    // entry claims one minor number.
    return {
        .magic = TTY_DRIVER_MAGIC,
        .driver_name = path,
        .name = path + std::string_view{"/dev/"}.size(),
        .major = static_cast<s16>(major_of(device)),
        .minor_start = static_cast<s16>(minor_of(device)),
        .num = 1,
        .type = tty_type::system,
        .subtype = subtype,
    };
}

// The first two share TTY_AUXILIARY_MAJOR, with minors 0 and 1; the third is minor 0 of TTY_MAJOR.
constinit tty_driver_desc system_drivers[] = {
    system_driver("/dev/tty", CONTROLLING_TTY_DEVICE, tty_subtype::controlling_terminal),
    system_driver("/dev/console", CONSOLE_DEVICE, tty_subtype::console),
    system_driver("/dev/tty0", FOREGROUND_CONSOLE_DEVICE, tty_subtype::foreground_console),
};

BOOT_CODE void tty_devices_setup()
{
    // A non-zero answer from any registration stops the boot, before the keyboard or a later
    // driver is set up.
    for (tty_driver_desc& driver : system_drivers)
        if (tty_register_driver(driver))
            panic("Couldn't register %s driver\n", driver.driver_name);
    keyboard_init();
    vcs_device_init();
    serial_driver_init();
    pty_setup();
}

} // namespace

BOOT_CODE address_t early_tty_setup(address_t boot_memory_start, address_t)
{
    tty_register_ldisc(N_TTY, &n_tty_discipline);
    // The start of free memory is passed through here, and the caller must go on from the returned
    // address, not from the one it gave.
    boot_memory_start = console_boot_init(boot_memory_start);
    serial_console_register();
    return boot_memory_start;
}

BOOT_CODE void char_devices_setup()
{
    memory_devices_setup();
    entropy_pool_setup();
    tty_devices_setup();
    misc_devices_setup();
}

void wait_for_console_key()
{
    // Only the console at the front of the list is asked. With no console, or one without
    // `wait_key`, this returns at once without waiting.
    if (console* first = console_list.front(); first && first->wait_key)
        first->wait_key(*first);
}
