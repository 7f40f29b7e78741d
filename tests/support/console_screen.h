// Driving a virtual console on the rig's display: its terminal, its cells through the screen
// devices, and the display's own grid and log.
#pragma once

#include "abi/console.h"
#include "support/console_rig.h"
#include "support/terminal.h"

#include <string>
#include <vector>

constexpr unsigned console_major = 4, vcs_major = 7, misc_major = 10;
constexpr unsigned with_attributes = 128;
constexpr unsigned vcs_header = 4;
constexpr u16 blank_cell = 0x0720;

// A device node of its own, so that several can be open at once.
inline long open_node(const char* path, unsigned major, unsigned minor, u32 flags = O_RDWR)
{
    sys::unlink(path);
    CHECK_EQ(sys::mknod(path, S_IFCHR | 0666, make_device(major, minor)), 0, "%s", path);
    return sys::open(path, flags);
}

inline std::string node_path(const char* kind, unsigned minor)
{
    char path[32];
    bounded_writer{path}.print("/tmp/%s%u", kind, minor);
    return path;
}

inline long open_console(unsigned number, u32 flags = O_RDWR | O_NOCTTY)
{
    return open_node(node_path("tty", number).c_str(), console_major, number, flags);
}

inline long open_vcs(unsigned minor, u32 flags = O_RDWR)
{
    return open_node(node_path("vcs", minor).c_str(), vcs_major, minor, flags);
}

inline long open_rig()
{
    return open_node("/tmp/rig", misc_major, rig_minor);
}

struct console_screen {
    unsigned number;
    descriptor tty;
    descriptor cells_device;
    descriptor rig;

    explicit console_screen(unsigned console = 1)
        : number(console), tty(open_console(console)),
          cells_device(open_vcs(with_attributes + console)), rig(open_rig())
    {
        REQUIRE(tty >= 0 && cells_device >= 0 && rig >= 0, "%d %d %d", +tty, +cells_device, +rig);
    }

    void write(std::string_view text) const { CHECK_EQ(send(tty, text), long(text.size())); }

    // Resets the terminal and empties the screen and the log.
    void reset() const
    {
        write("\033c");
        sys::ioctl(rig, rig_request::clear_log);
    }

    std::vector<u8> header() const
    {
        std::vector<u8> bytes(vcs_header);
        CHECK_EQ(sys::pread(cells_device, bytes.data(), vcs_header, 0), long(vcs_header));
        return bytes;
    }

    unsigned rows() const { return header()[0]; }
    unsigned cols() const { return header()[1]; }
    unsigned x() const { return header()[2]; }
    unsigned y() const { return header()[3]; }

    std::vector<u16> cells() const
    {
        std::vector<u16> all(rows() * cols());
        long size = long(all.size() * 2);
        CHECK_EQ(sys::pread(cells_device, all.data(), all.size() * 2, vcs_header), size);
        return all;
    }

    u16 cell(unsigned column, unsigned row) const
    {
        u16 value = 0;
        CHECK_EQ(sys::pread(cells_device, &value, 2, vcs_header + 2 * (row * cols() + column)), 2);
        return value;
    }

    // The characters of one row, without trailing blanks.
    std::string text(unsigned row) const
    {
        std::string line;
        for (unsigned column = 0; column < cols(); ++column)
            line += char(cell(column, row) & 0xff);
        return line.substr(0, line.find_last_not_of(' ') + 1);
    }

    rig_state state() const { return ask<rig_state>(rig, rig_request::get_state); }

    std::vector<u16> grid() const
    {
        rig_state shown = state();
        std::vector<u16> all(shown.rows * shown.cols);
        CHECK_EQ(sys::pread(rig, all.data(), all.size() * 2, 0), long(all.size() * 2));
        return all;
    }

    std::vector<rig_log_entry> log() const
    {
        std::vector<rig_log_entry> entries(rig_log_size);
        long count = sys::ioctl(rig, rig_request::take_log, entries.data());
        entries.resize(count > 0 ? size_t(count) : 0);
        return entries;
    }

    // The display must show what the buffer holds, and have been drawn from whole records.
    void check_grid(const char* after) const
    {
        CHECK(cells() == grid(), "grid differs after %s", after);
        CHECK_EQ(state().torn_calls, 0U, "after %s", after);
    }
};

inline size_t count_calls(const std::vector<rig_log_entry>& log, rig_call call)
{
    size_t count = 0;
    for (const rig_log_entry& entry : log)
        count += entry.call == call;
    return count;
}

// Types a key through the rig, and waits until it was typed.
inline void press(int rig, u8 scan_code, bool down = true)
{
    long before = sys::ioctl(rig, rig_request::keys_typed);
    CHECK_EQ(sys::ioctl(rig, rig_request::key, scan_code | (down ? 0x100 : 0)), 0);
    while (sys::ioctl(rig, rig_request::keys_typed) == before)
        sleep_ms(10);
    sleep_ms(20);
}

inline void tap(int rig, u8 scan_code)
{
    press(rig, scan_code, true);
    press(rig, scan_code, false);
}

// The console-control request that selects from (xs, ys) to (xe, ye), counted from 1, in `mode`.
inline long select_cells(int tty, u16 xs, u16 ys, u16 xe, u16 ye, u16 mode)
{
    u16 values[] = {xs, ys, xe, ye, mode};
    u8 request[11] = {console_control::set_selection};
    for (unsigned i = 0; i < 5; ++i) {
        request[1 + 2 * i] = u8(values[i]);
        request[2 + 2 * i] = u8(values[i] >> 8);
    }
    return sys::ioctl(tty, console_request::control, request);
}

// Makes the calling process control the switches of the console of `tty`.
inline long control_switches(int tty, s16 release_signal, s16 acquire_signal)
{
    vt_switch_mode mode{.mode = 1,
                        .wait = 0,
                        .release_signal = release_signal,
                        .acquire_signal = acquire_signal,
                        .forced_release_signal = 0};
    return sys::ioctl(tty, console_request::set_switch_mode, &mode);
}

// A key queue entry: the scan code, pressed or released.
constexpr u16 key_down(u8 scan_code)
{
    return u16(scan_code | 0x100);
}

constexpr u16 key_up(u8 scan_code)
{
    return scan_code;
}

// Keeps the rig typing `pattern` over and over while a test works: `feed` tops the queue up.
struct typist {
    int rig;
    std::vector<u16> pattern;
    size_t next = 0;

    void feed()
    {
        while (sys::ioctl(rig, rig_request::key, pattern[next % pattern.size()]) == 0)
            ++next;
    }

    // Lets the queue run dry: the rig types a key a tick.
    void drain() const
    {
        for (long seen = -1, now; (now = sys::ioctl(rig, rig_request::keys_typed)) != seen;) {
            seen = now;
            sleep_ms(30);
        }
    }
};
