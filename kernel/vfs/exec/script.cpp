// Scripts: files whose first line is "#!", the path of an interpreter, and at most one argument.

#include "private.h"

#include "lib/compiler.h"
#include "lib/string.h"
#include "vfs/path.h"

namespace {

// Splits a script's first line into path and argument, puts them in front of the program's
// arguments, and starts the search again with the interpreter as the program. The pieces point
// into program.header, so they must be used before prepare_binprm is called for the interpreter.
// One exec passes through here once: script_applied makes an interpreter that is itself a script
// fail with -ENOEXEC.
constexpr std::string_view MARKER = "#!";
constexpr const char* BLANKS = " \t";

struct interpreter_line {
    const char* path;
    const char* argument; // empty when there is none
};

// Cuts the line up in place.
interpreter_line split_first_line(std::span<char> header)
{
    header.back() = '\0';
    char* end = strchr(header.data(), '\n');
    if (!end)
        end = &header.back();
    // Stops at the '!' at the latest, so a line of only "#!" and blanks leaves an empty path,
    // which the loader refuses.
    while (end[-1] == ' ' || end[-1] == '\t')
        --end;
    *end = '\0';

    char* path = header.data() + MARKER.size();
    path += strspn(path, BLANKS);
    char* gap = strpbrk(path, BLANKS);
    if (!gap)
        return {path, ""};

    // Measured before the gap is overwritten, since strspn would stop at the terminator. Later
    // blanks stay, so "-f x" is one argument.
    const char* argument = gap + strspn(gap, BLANKS);
    *gap = '\0';
    return {path, argument};
}

int prepend_argument(binprm& program, const char* text)
{
    ++program.argc;
    return copy_strings_kernel({&text, 1}, program);
}

int rewrite_arguments(binprm& program, const interpreter_line& line)
{
    // Strings are added in front, so the last comes first: "x a" run from /tmp/x with "#!/bin/sh
    // -e" becomes "sh -e /tmp/x a".
    remove_arg_zero(program);
    if (int error = prepend_argument(program, program.filename))
        return error;
    if (int error = *line.argument ? prepend_argument(program, line.argument) : 0)
        return error;
    return prepend_argument(program, program_name(line.path));
}

int script_exec_loader(binprm& program, entry_frame& frame)
{
    if (std::string_view{program.header, MARKER.size()} != MARKER || program.script_applied)
        return -ENOEXEC;
    program.script_applied = true;
    program.dentry.reset();

    interpreter_line line = split_first_line(program.header);
    if (!*line.path)
        return -ENOEXEC;
    if (int error = rewrite_arguments(program, line))
        return error;

    error_or<ref<dentry>> interpreter = open_namei(line.path, 0, 0);
    if (!interpreter)
        return interpreter.error();
    program.dentry = interpreter.take();

    if (int result = prepare_binprm(program); result < 0)
        return result;
    return search_binary_handler(program, frame);
}

constinit binfmt script_format{.load_program = script_exec_loader};

} // namespace

BOOT_CODE void register_script_format()
{
    register_binfmt(&script_format);
}
