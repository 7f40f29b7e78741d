/*
 * Reads a directory by asking the kernel for buffers of packed records until it gives 0. Each name
 * is copied out before the next buffer overwrites it, and the descriptor closes itself on every
 * way out.
 */
#include "runtime/directory.h"

#include "runtime/files.h"

std::expected<std::vector<std::string>, int> list_directory(const char* path)
{
    descriptor directory{sys::open(path, O_RDONLY | O_DIRECTORY)};
    if (directory.error())
        return std::unexpected(directory.error());

    std::vector<std::string> names;
    alignas(directory_record) char buffer[KB];
    while (long size = sys::getdents(directory, buffer, sizeof buffer)) {
        if (size < 0)
            return std::unexpected(size);
        for (const char* next = buffer; next < buffer + size;) {
            const auto* record = reinterpret_cast<const directory_record*>(next);
            names.emplace_back(record->name);
            // Records differ in length, so each one says where the next begins.
            next += record->length;
        }
    }
    return names;
}
