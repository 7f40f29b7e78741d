// Driving terminals and other character devices from a test.
#pragma once

#include "lib/format.h"
#include "support/harness.h"

#include <string>

using namespace std::literals;

// The value that a request stores. Fails the test if the request does.
template <typename T = int>
T ask(int device, unsigned request)
{
    T value{};
    CHECK_EQ(sys::ioctl(device, request, &value), 0, "request %#x", request);
    return value;
}

template <typename T>
long tell(int device, unsigned request, T value)
{
    return sys::ioctl(device, request, &value);
}

inline termios settings_of(int terminal)
{
    return ask<termios>(terminal, tty_request::get_settings);
}

struct modes {
    u32 input = 0;
    u32 output = 0;
    u32 control = 0;
    u32 local = 0;
};

inline void change_modes(int terminal, modes on, modes off = {})
{
    termios settings = settings_of(terminal);
    settings.c_iflag = (settings.c_iflag & ~off.input) | on.input;
    settings.c_oflag = (settings.c_oflag & ~off.output) | on.output;
    settings.c_cflag = (settings.c_cflag & ~off.control) | on.control;
    settings.c_lflag = (settings.c_lflag & ~off.local) | on.local;
    CHECK_EQ(tell(terminal, tty_request::set_settings, settings), 0);
}

inline void set_key(int terminal, unsigned role, u8 value)
{
    termios settings = settings_of(terminal);
    settings.c_cc[role] = value;
    CHECK_EQ(tell(terminal, tty_request::set_settings, settings), 0);
}

inline void make_raw(int terminal, modes except = {})
{
    change_modes(terminal, except, {.input = ~0U, .output = ~0U, .local = ~0U});
}

inline void make_blocking(int device)
{
    sys::fcntl(device, F_SETFL, 0);
}

inline long send(int device, std::string_view text)
{
    return sys::write(device, text.data(), text.size());
}

// How `receive` shows an error.
inline std::string failure(int error)
{
    char text[16];
    bounded_writer{text}.print("<error %d>", error);
    return text;
}

// What one read gives.
inline std::string receive(int device, size_t count = 8 * KB)
{
    std::string text(count, '\0');
    long length = sys::read(device, text.data(), count);
    if (length < 0)
        return failure(-length);
    text.resize(length);
    return text;
}

inline unsigned ready_events(int device, int milliseconds = 0)
{
    poll_record record{device, 0xffff};
    sys::poll(&record, 1, milliseconds);
    return record.returned_events;
}

// Opens a character device that has no file in /dev.
inline long open_device(unsigned major, unsigned minor, u32 flags = O_RDWR)
{
    sys::unlink("/tmp/device");
    CHECK_EQ(sys::mknod("/tmp/device", S_IFCHR | 0666, make_device(major, minor)), 0);
    return sys::open("/tmp/device", flags);
}

// Neither side blocks, and neither becomes the controlling terminal.
struct pty_pair {
    descriptor master{sys::open("/dev/ptyp0", O_RDWR | O_NONBLOCK)};
    descriptor slave{sys::open("/dev/ttyp0", O_RDWR | O_NONBLOCK | O_NOCTTY)};

    pty_pair() { REQUIRE(master >= 0 && slave >= 0, "%d, %d", +master, +slave); }
};

inline volatile int signal_tally[SIGRTMIN];

inline void count_signals(std::initializer_list<int> signals)
{
    for (int signal : signals)
        handle_signal(signal, [](int caught) { signal_tally[caught] = signal_tally[caught] + 1; });
}

// How often the signal has come since the last call.
inline int caught(int signal)
{
    int count = signal_tally[signal];
    signal_tally[signal] = 0;
    return count;
}

// Makes the caller a session leader with this controlling terminal.
inline void take_control(int terminal)
{
    sys::setsid();
    REQUIRE_EQ(sys::ioctl(terminal, tty_request::acquire), 0);
}

constexpr uid_t ordinary_user = 100;

template <typename Body>
void as_ordinary_user(Body body)
{
    CHECK_EQ(in_child([&] {
                 sys::setuid(ordinary_user);
                 body();
             }),
             0);
}

// Runs `body` in a child once the caller has had time to fall asleep.
template <typename Body>
pid_t after_ms(unsigned milliseconds, Body body)
{
    return spawn([&] {
        sleep_ms(milliseconds);
        body();
    });
}

inline std::string random_text(size_t size)
{
    random_numbers numbers{static_cast<u32>(size)};
    std::string text(size, '\0');
    for (char& byte : text)
        byte = numbers.next();
    return text;
}

// Has the module loader append the name that it was asked for to /tmp/requested.
inline void record_module_requests()
{
    sys::unlink("/sbin/modprobe");
    REQUIRE_EQ(write_file("/sbin/modprobe", "#!/bin/sh\necho $* >> /tmp/requested\n", 0755), 0);
}
