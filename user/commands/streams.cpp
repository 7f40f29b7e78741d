// Reading and writing as every command does it, with a complaint for each error.

#include "commands/command.h"

#include <string.h>

// Output goes through put, which ends the process with exit_status when a write fails, so callers
// need not test for it. Input goes through for_each_piece, which hands a descriptor's bytes to a
// callback until end of input, an error or a false return. for_each_input and file_contents open
// the paths themselves and report failures through check.
void put(std::string_view text)
{
    if (!check("standard output", write_all(standard_output, text)))
        sys::exit(exit_status);
}

void put_formatted(const char* format, ...)
{
    char buffer[2 * PATH_MAX];
    bounded_writer writer(buffer);
    va_list arguments;
    va_start(arguments, format);
    writer.vprint(format, arguments);
    va_end(arguments);
    put(writer.text());
}

bool for_each_piece(int input, const char* name, const std::function<bool(std::string_view)>& take)
{
    // One buffer serves every call, so `take` must use or copy its piece before returning and must
    // not start another for_each_piece.
    static char buffer[16 * KB];
    while (long count = sys::read(input, buffer, sizeof buffer)) {
        if (!check(name, count) || !take({buffer, size_t(count)}))
            return false;
    }
    return true;
}

void for_each_input(argument_list paths, const std::function<void(int, const char*)>& take)
{
    if (paths.empty())
        take(standard_input, "-");
    for (const char* path : paths) {
        descriptor file{strcmp(path, "-") ? sys::open(path, O_RDONLY) : sys::dup(standard_input)};
        if (check(path, file))
            take(file, path);
    }
}

std::string file_contents(const char* path)
{
    std::string contents;
    auto append = [&](std::string_view piece) {
        contents += piece;
        return true;
    };
    descriptor file{sys::open(path, O_RDONLY)};
    // An error part way also gives "", which the caller can't tell from an empty file.
    return check(path, file) && for_each_piece(file, path, append) ? contents : "";
}

std::string join_path(std::string_view directory, std::string_view name)
{
    return std::string(directory).append(directory.ends_with('/') ? "" : "/").append(name);
}
