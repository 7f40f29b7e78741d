// uname, hostname, free, dmesg, sync, halt and reboot.

#include "commands/commands.h"
#include "runtime/shutdown.h"
#include "runtime/text.h"

// Small commands that ask the kernel for facts or tell it to do something, mostly one system call
// each, with check reporting the failures. Output goes through put and put_formatted piece by
// piece, so one row may be built by several calls. Where a command both sets and shows, as with
// hostname and dmesg -n, the setting form returns before anything is printed.
void command_uname(const invocation& call)
{
    utsname names;
    sys::uname(&names);
    const std::pair<char, const char*> parts[] = {{'s', names.system_name},
                                                  {'n', names.node_name},
                                                  {'r', names.release},
                                                  {'v', names.version},
                                                  {'m', names.machine}};

    std::string line;
    // The output order comes from this table and not from the command line: -r and -s in either
    // order give the system name before the release.
    for (auto [option, text] : parts) {
        if (call.has('a') || call.has(option))
            line.append(line.empty() ? "" : " ").append(text);
    }
    put_formatted("%s\n", line.empty() ? names.system_name : line.c_str());
}

void command_hostname(const invocation& call)
{
    if (!call.operands.empty()) {
        std::string_view name = call.operands[0];
        check(name, sys::sethostname(name.data(), name.size()));
        return;
    }
    utsname names;
    sys::uname(&names);
    put_formatted("%s\n", names.node_name);
}

void command_free(const invocation&)
{
    std::string text = file_contents("/proc/meminfo");
    // A failure to read has already been reported by file_contents.
    if (text.empty())
        return;
    auto figure = [&](const char* label) { return number_after(text, label); };
    // Leaves the line open, since the Mem row gets three more columns and the Swap row does not.
    // Used is total less free, so buffers and cache count as used.
    auto put_row = [](const char* name, long total, long free) {
        put_formatted("%-5s %9ld %9ld %9ld", name, total, total - free, free);
    };

    put("KB        total      used      free    shared   buffers    cached\n");
    put_row("Mem:", figure("MemTotal:"), figure("MemFree:"));
    put_formatted(" %9ld %9ld %9ld\n", figure("MemShared:"), figure("Buffers:"), figure("Cached:"));
    put_row("Swap:", figure("SwapTotal:"), figure("SwapFree:"));
    put("\n");
}

void command_dmesg(const invocation& call)
{
    if (const char* level = call.value('n')) {
        check(level, sys::syslog(log_command::set_console_level, nullptr, number_operand(level)));
        return;
    }

    static char buffer[16 * KB];
    long size = sys::syslog(call.has('c') ? log_command::read_all_and_clear : log_command::read_all,
                            buffer, sizeof buffer);
    if (!check("kernel log", size))
        return;
    for (std::string_view log(buffer, size); !log.empty();) {
        std::string_view line = take_until(log, '\n');
        // Drops a level mark of one digit: "<6>eth0 up" prints as "eth0 up". A mark of another
        // length stays.
        if (line.starts_with('<') && line.find('>') == 2)
            take_until(line, '>');
        put(std::string(line) + "\n");
    }
}

void command_sync(const invocation&)
{
    sys::sync();
}

void command_halt(const invocation&)
{
    check("cannot halt", shut_down(reboot_command::halt));
}

void command_reboot(const invocation&)
{
    check("cannot restart", shut_down(reboot_command::restart));
}
