// Without a display at start-up the virtual consoles never come to life, and nothing that would
// reach them does harm.
// @module display_takeover
// @expect No keyboard driver installed
// @reject Console: colour
// @reject Console: mono

#include "abi/console.h"
#include "support/terminal.h"

TEST_CASE(no_console_terminal_exists)
{
    CHECK_EQ(open_device(4, 0), -ENODEV);
    CHECK_EQ(open_device(4, 1), -ENODEV);
}

TEST_CASE(screen_devices_name_no_console_and_keys_do_no_harm)
{
    CHECK_EQ(open_device(7, 1), -ENXIO);
    CHECK_EQ(open_device(7, 129), -ENXIO);
    descriptor foreground{open_device(7, 0)};
    REQUIRE(foreground >= 0, "%d", +foreground);
    char byte;
    CHECK_EQ(sys::read(foreground, &byte, 1), -ENXIO);
    CHECK_EQ(sys::lseek(foreground, 0, SEEK_END), -ENXIO);

    // The module types a key, and then takes over: still no console can be opened.
    REQUIRE_EQ(load_module("display_takeover"), 0);
    CHECK_CONTAINS(kernel_log(), "Console: switching to late display\n");
    CHECK_EQ(open_device(4, 1), -ENODEV);
}

TEST_CASE(the_serial_console_refuses_the_console_control_request)
{
    u8 subcode = console_control::get_foreground;
    CHECK_EQ(sys::ioctl(0, console_request::control, &subcode), -EINVAL);
}
