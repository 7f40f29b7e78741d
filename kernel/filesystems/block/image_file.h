// The two ends of a root image load: block devices opened without a name, since there is no root
// yet.
#pragma once

#include "vfs/file.h"

#include <span>

class image_file : pinned {
public:
    // `mode` is of `file_mode`.
    image_file(dev_t device, u32 mode);
    ~image_file();

    dev_t device() const { return node_.special_device; }

    // Fails also when the driver cannot do what the mode asks.
    [[nodiscard]] bool open();
    void close();                  // a file that is left open is not released
    void seek_to_block(u32 block); // of 1 KB

    // Through the driver's operations, at the file's position. Each returns how many bytes it
    // moved: 0 at the end and after an error.
    size_t read(std::span<u8> bytes);
    size_t write(std::span<const u8> bytes);

    // Writes back what the writes left in the caches, and waits. Returns 0 or an error.
    int sync();

private:
    inode node_;
    dentry entry_;
    open_file file_;
    bool is_open_ = false;
};

constexpr bool has_gzip_magic(u8 first, u8 second)
{
    return first == 0x1f && (second == 0x8b || second == 0x9e);
}

// Unpacks the gzip member at the source's position to the output's. A failure is logged.
[[nodiscard]] bool gunzip_into_ramdisk(image_file& source, image_file& output);
