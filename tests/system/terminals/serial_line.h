// The serial port in a test. It is also the console, on which nothing can be reported meanwhile
// without disturbing the test; so a failure may show late, or garbled.
#pragma once

#include "abi/serial.h"
#include "support/terminal.h"

inline long uart(const char* value)
{
    return simulator(("get uart."s + value).c_str());
}

// Does a line of the simulator's script and gives the kernel time to react.
inline void on_the_wire(const char* line)
{
    simulator(line);
    sleep_ms(30);
}

// Puts the port's settings and configuration back at the end of its scope.
struct serial_line : descriptor {
    termios settings = settings_of(standard_output);
    serial_info info = ask<serial_info>(standard_output, serial_request::get_info);

    serial_line() : descriptor(sys::open("/dev/ttyS0", O_RDWR | O_NONBLOCK | O_NOCTTY))
    {
        // The simulator types nothing into a port that has only just begun to listen.
        sleep_ms(50);
    }

    ~serial_line()
    {
        CHECK_EQ(tell(standard_output, serial_request::set_info, info), 0);
        tell(standard_output, tty_request::flush_and_set_settings, settings);
    }

    void set_flags(u32 flags, int custom_divisor = 0) const
    {
        serial_info changed = info;
        changed.flags |= flags;
        changed.custom_divisor = custom_divisor;
        CHECK_EQ(tell(*this, serial_request::set_info, changed), 0);
    }

    void set_speed(u32 code) const { change_modes(*this, {.control = code}, {.control = CBAUD}); }
};

// What the port sends while `action` runs and shortly after.
std::string sent_during(auto action)
{
    simulator("uart capture");
    action();
    sleep_ms(30);
    simulator("uart show");

    std::string sent;
    for (long byte; (byte = simulator("get uart.next")) >= 0;)
        sent += static_cast<char>(byte);
    return sent;
}

// For process 1: closes the console for a scope, so that the port can have its last close.
struct without_console : pinned {
    without_console()
    {
        for (int standard : {standard_input, standard_output, standard_error})
            sys::close(standard);
    }

    ~without_console()
    {
        sys::open("/dev/console", O_RDWR);
        sys::dup(standard_input);
        sys::dup(standard_input);
    }
};
