// Stopping the machine without losing anything.
#pragma once

#include "runtime/calls.h"
#include "runtime/output.h"

// Waits until all that was written to the terminal has left it.
inline void drain_terminal(int terminal)
{
    constexpr int without_break = 1;
    sys::ioctl(terminal, tty_request::drain, without_break);
}

// Returns only with an error.
inline int shut_down(reboot_command command)
{
    sys::sync();
    drain_terminal(standard_error);
    return sys::reboot(REBOOT_MAGIC_1, REBOOT_MAGIC_2, command, nullptr);
}
