/*
 * Moves whole buffers to and from files, using descriptors that close themselves when a function
 * returns, also after an error.
 */
#include "runtime/files.h"

#include "runtime/output.h"

long read_fully(int descriptor, std::span<char> buffer)
{
    size_t total = 0;
    while (total < buffer.size()) {
        long count = sys::read(descriptor, buffer.data() + total, buffer.size() - total);
        if (count == 0)
            break;
        // An interrupted read is tried again with the total kept; any other error replaces the
        // count of what was already read.
        if (count > 0)
            total += count;
        else if (count != -EINTR)
            return count;
    }
    return total;
}

long read_file(const char* path, std::span<char> buffer)
{
    descriptor file{sys::open(path, O_RDONLY)};
    return file.error() ? file.error() : read_fully(file, buffer);
}

int write_file(const char* path, std::string_view text, mode_t mode)
{
    descriptor file{sys::open(path, O_WRONLY | O_CREAT | O_TRUNC, mode)};
    return file.error() ? file.error() : write_all(file, text);
}
