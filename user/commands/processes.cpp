// ps and kill.

#include "commands/commands.h"
#include "runtime/directory.h"
#include "runtime/signals.h"
#include "runtime/text.h"

#include <algorithm>

namespace {

constexpr long ticks_per_second = 100;
constexpr long page_kilobytes = 4;

// Of /proc/PID/stat, counted from the one after the command's name.
enum stat_field {
    // The manual counts these fields from 1 with the state third, so each value here is three
    // less: user time, its field 14, is 11.
    state = 0,
    parent = 1,
    group = 2,
    user_time = 11,
    system_time = 12,
    size = 20,
    resident = 21
};

// The real one, as the second word of the status file's line gives it; -1 if it cannot be read.
long owner_of(long pid)
{
    char buffer[KB];
    long length = read_file(formatted("/proc/%ld/status", pid), buffer);
    // A failed read gives a negative length, which would turn into a huge size; as 0 it makes an
    // empty text without the label.
    return number_after(std::string_view(buffer, std::max(length, 0L)), "Uid:");
}

void put_process(long pid)
{
    char buffer[KB];
    long length = read_file(formatted("/proc/%ld/stat", pid), buffer);
    if (length == -EIO) // a zombie's files cannot be read
        return put_formatted("%5ld %5s %5s %5s Z\n", pid, "-", "-", "-");
    std::string_view line(buffer, std::max(length, 0L));
    // A command's name may itself hold spaces and parentheses, so it runs from the first '(' to
    // the last ')'. In "7 (a) b) S 1" the name is "a) b" and the fields start at S. Without a ')',
    // as when the process has gone since the listing, no row is printed.
    size_t name_end = line.rfind(')');
    if (name_end == line.npos)
        return;

    std::string_view name = line.substr(0, name_end).substr(line.find('(') + 1);
    std::string_view fields = line.substr(name_end + 1);
    auto number = [&](stat_field which) {
        return parse_number(word_at(fields, which)).value_or(0);
    };
    long seconds = (number(user_time) + number(system_time)) / ticks_per_second;
    // The size comes in bytes and the resident set in pages, and both are shown in kilobytes.
    // 12500 ticks are 125 seconds, shown as 2:05. The name is a view into the line with no null
    // after it, hence the explicit length.
    put_formatted("%5ld %5ld %5ld %5ld %c %6lu %6ld %3ld:%02ld %.*s\n", pid, owner_of(pid),
                  number(parent), number(group), word_at(fields, state)[0], number(size) / KB,
                  number(resident) * page_kilobytes, seconds / 60, seconds % 60, int(name.size()),
                  name.data());
}

int signal_operand(std::string_view text)
{
    if (text.starts_with("SIG"))
        text.remove_prefix(sizeof "SIG" - 1);
    // Names are tried first, so TERM and SIGTERM mean the same, and what is not a name is read as
    // a number.
    std::optional<int> named = signal_by_name(text);
    return named ? *named : number_operand(text);
}

} // namespace

void command_ps(const invocation&)
{
    auto names = list_directory("/proc");
    if (!names)
        return complain("/proc", error_text(names.error()));
    std::vector<long> pids;
    for (const std::string& name : *names) {
        // Entries of /proc that are not numbers do not stand for processes.
        if (std::optional<long> pid = parse_number(name))
            pids.push_back(*pid);
    }
    // Sorted as numbers, 9 comes before 10, which the order of the names would reverse.
    std::ranges::sort(pids, [](long one, long other) { return one < other; });

    put("  PID   UID  PPID  PGID S    VSZ    RSS   TIME COMMAND\n");
    for (long pid : pids)
        put_process(pid);
}

void command_kill(const invocation& call)
{
    bool names_signal = call.operands[0][0] == '-';
    if (names_signal && call.operands.size() == 1)
        exit_with_usage();
    int signal = names_signal ? signal_operand(call.operands[0] + 1) : SIGTERM;
    // The flag counts as 1 or 0, so the signal is skipped when there is one. A target that fails
    // is reported and the rest are still tried.
    for (const char* target : call.operands.subspan(names_signal)) {
        if (std::optional<long> pid = parse_number(target))
            check(target, sys::kill(*pid, signal));
        else
            complain(target, "Not a process number");
    }
}
