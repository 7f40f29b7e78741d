// What the tests of block devices share.
#pragma once

#include "abi/block.h"
#include "support/harness.h"

#include <algorithm>
#include <string>

// Bytes that differ from block to block and from seed to seed, and are never zero.
inline std::string pattern(size_t size, u32 seed)
{
    std::string bytes(size, 0);
    random_numbers numbers{seed};
    for (char& byte : bytes)
        byte = static_cast<char>(numbers.next() | 1);
    return bytes;
}

// Shorter than `size` if the read is.
inline std::string read_at(int file, s64 position, size_t size)
{
    std::string bytes(size, '?');
    bytes.resize(std::max(sys::pread(file, bytes.data(), size, position), 0L));
    return bytes;
}

inline long write_at(int file, s64 position, std::string_view bytes)
{
    return sys::pwrite(file, bytes.data(), bytes.size(), position);
}

inline bool is_zeros(std::string_view bytes)
{
    return !bytes.empty() && bytes.find_first_not_of('\0') == bytes.npos;
}

// The word that an ioctl stores, or its error.
inline long ioctl_word(int file, unsigned command)
{
    s32 word = -1;
    long result = sys::ioctl(file, command, &word);
    return result < 0 ? result : word;
}

// Makes reclaim take everything that it can from the caches.
inline void exhaust_memory()
{
    int status = in_child([] {
        for (;;) {
            long block = sys::mmap(0, MB, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            for (size_t offset = 0; offset < MB; offset += 4 * KB)
                *pointer_to<volatile char>(block + offset) = 1;
        }
    });
    CHECK_EQ(status, SIGBUS);
}
