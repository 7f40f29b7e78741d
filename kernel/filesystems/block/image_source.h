// The device that a root image is loaded from.
#pragma once

#include "vfs/file.h"

#include <span>

// A block device opened for reading without a name, since there is no root yet.
class image_source : pinned {
public:
    explicit image_source(dev_t device);
    ~image_source();

    dev_t device() const { return node_.special_device; }

    [[nodiscard]] bool open();
    void close();
    void seek_to_block(u32 block); // of 1 KB

    // Returns how many bytes it got: 0 at the end and after an error.
    size_t read(std::span<u8> bytes);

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

// Unpacks the gzip member at the source's position. A failure is logged.
[[nodiscard]] bool gunzip_into_ramdisk(image_source& source, unsigned unit);
