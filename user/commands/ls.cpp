// ls.

#include "commands/calendar.h"
#include "commands/commands.h"
#include "runtime/directory.h"

#include <algorithm>

namespace {

constexpr size_t screen_width = 80;
constexpr size_t column_gap = 2;

struct entry {
    std::string name;
    std::string path;
};

std::string mode_text(mode_t mode)
{
    constexpr int type_shift = 12;
    constexpr struct {
        mode_t bit;
        int position;
        const char* letters; // with and without the right to execute
    } special_bits[] = {{S_ISUID, 3, "sS"}, {S_ISGID, 6, "sS"}, {S_ISVTX, 9, "tT"}};

    std::string text(1, "?pc?d?b?-?l?s???"[(mode & S_IFMT) >> type_shift]);
    mode_t bit = S_IRUSR;
    for (char letter : std::string_view("rwxrwxrwx")) {
        text += mode & bit ? letter : '-';
        bit >>= 1;
    }
    for (auto [special, position, letters] : special_bits) {
        if (mode & special)
            text[position] = letters[text[position] == '-'];
    }
    return text;
}

std::string details(const stat_record& status)
{
    mode_t type = status.mode & S_IFMT;
    formatted size =
        type == S_IFCHR || type == S_IFBLK
            ? formatted("%u, %3u", major_of(status.special_device), minor_of(status.special_device))
            : formatted("%u", status.size);
    return mode_text(status.mode) + formatted(" %2u %3u %3u %8s %.16s ", status.link_count,
                                              status.uid, status.gid, size.c_str(),
                                              calendar_time(status.modification_time).c_str())
                                        .c_str();
}

std::string describe(const invocation& call, const entry& shown)
{
    stat_record status;
    if ((!call.has('l') && !call.has('i')) ||
        !check(shown.path, sys::lstat(shown.path.c_str(), &status)))
        return shown.name;

    std::string text = call.has('i') ? formatted("%6u ", status.inode_number).c_str() : "";
    if (!call.has('l'))
        return text + shown.name;
    text += details(status) + shown.name;

    char target[PATH_MAX];
    if (long length = sys::readlink(shown.path.c_str(), target, sizeof target); length > 0)
        text.append(" -> ").append(target, length);
    return text;
}

void put_in_columns(const std::vector<std::string>& cells, size_t line_width)
{
    size_t width = column_gap;
    for (const std::string& cell : cells)
        width = std::max(width, cell.size() + column_gap);
    size_t rows = divide_up(cells.size(), std::max<size_t>(line_width / width, 1));

    for (size_t row = 0; row < rows; row++) {
        std::string line;
        for (size_t index = row; index < cells.size(); index += rows) {
            line.resize(index / rows * width, ' ');
            line += cells[index];
        }
        put(line + "\n");
    }
}

void put_entries(const invocation& call, std::vector<entry> entries)
{
    std::ranges::sort(entries, {}, &entry::name);
    std::vector<std::string> cells;
    for (const entry& each : entries)
        cells.push_back(describe(call, each));

    termios settings;
    bool on_terminal = sys::ioctl(standard_output, tty_request::get_settings, &settings) == 0;
    put_in_columns(cells, on_terminal && !call.has('l') && !call.has('1') ? screen_width : 0);
}

void put_directory(const invocation& call, const char* path)
{
    auto names = list_directory(path);
    if (!names)
        return complain(path, error_text(names.error()));
    std::vector<entry> entries;
    for (const std::string& name : *names) {
        if (call.has('a') || !name.starts_with('.'))
            entries.emplace_back(name, join_path(path, name));
    }
    put_entries(call, std::move(entries));
}

} // namespace

void command_ls(const invocation& call)
{
    constexpr const char* here[] = {"."};
    std::vector<entry> files;
    std::vector<const char*> directories;
    for (const char* path : call.operands.empty() ? argument_list(here) : call.operands) {
        stat_record status;
        if (!check(path, sys::lstat(path, &status)))
            continue;
        if (!call.has('l'))
            sys::stat(path, &status);
        if ((status.mode & S_IFMT) == S_IFDIR && !call.has('d'))
            directories.push_back(path);
        else
            files.emplace_back(path, path);
    }

    const char* separator = files.empty() ? "" : "\n";
    put_entries(call, std::move(files));
    for (const char* path : directories) {
        if (call.operands.size() > 1)
            put_formatted("%s%s:\n", separator, path);
        separator = "\n";
        put_directory(call, path);
    }
}
