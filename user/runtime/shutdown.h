// Stopping the machine without losing anything.
#pragma once

#include "runtime/calls.h"
#include "runtime/files.h"
#include "runtime/output.h"
#include "runtime/text.h"

#include <string>
#include <vector>

// Waits until all that was written to the terminal has left it.
inline void drain_terminal(int terminal)
{
    constexpr int without_break = 1;
    sys::ioctl(terminal, tty_request::drain, without_break);
}

// Unmounts every file system, the last mounted first, so that each disk is left marked clean. The
// root cannot go and becomes read-only, and so does any other that is still in use.
inline void unmount_all()
{
    static char table[4 * KB];
    const long length = read_file("/proc/mounts", table);
    std::vector<std::string> directories;
    for (std::string_view rest(table, length > 0 ? length : 0); !rest.empty();) {
        std::string_view line = take_until(rest, '\n');
        take_word(line);
        if (std::string_view directory = take_word(line); !directory.empty())
            directories.emplace_back(directory);
    }
    for (auto each = directories.rbegin(); each != directories.rend(); ++each) {
        if (sys::umount(each->c_str()) < 0)
            sys::mount("", each->c_str(), nullptr, MS_MAGIC | MS_REMOUNT | MS_RDONLY, nullptr);
    }
}

// Returns only with an error.
inline int shut_down(reboot_command command)
{
    unmount_all();
    sys::sync();
    drain_terminal(standard_error);
    return sys::reboot(REBOOT_MAGIC_1, REBOOT_MAGIC_2, command, nullptr);
}
