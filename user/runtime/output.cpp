/*
 * Formats a message whole into a buffer on the stack, then hands it to write_all, which goes on
 * until the kernel has taken every byte or fails. Both print functions share print_list and differ
 * only in the descriptor.
 */
#include "runtime/output.h"

#include "abi/errno.h"
#include "runtime/calls.h"

namespace {

// Room for the longest path and a message about it.
constexpr size_t longest_print = 4096 + 256;

[[gnu::format(printf, 2, 0)]] int print_list(int descriptor, const char* format, va_list arguments)
{
    char buffer[longest_print];
    bounded_writer writer(buffer);
    writer.vprint(format, arguments);
    return write_all(descriptor, writer.text());
}

} // namespace

int write_all(int descriptor, std::string_view text)
{
    while (!text.empty()) {
        long written = sys::write(descriptor, text.data(), text.size());
        if (written == -EINTR)
            continue;
        // A write that takes nothing would be repeated for ever, so 0 is reported as a full
        // device.
        if (written <= 0)
            return written ? written : -ENOSPC;
        // After a short write only the rest is sent: 3 of 10 bytes taken leaves 7.
        text.remove_prefix(written);
    }
    return 0;
}

int print(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int error = print_list(standard_output, format, arguments);
    va_end(arguments);
    return error;
}

int print_to(int descriptor, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int error = print_list(descriptor, format, arguments);
    va_end(arguments);
    return error;
}

formatted::formatted(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    bounded_writer(text_).vprint(format, arguments);
    va_end(arguments);
}
