// Up to 4 GB of bytes that start out as zeros, and take memory only for pages that hold others.
//
// No range crosses a page boundary. Only `reserve` sleeps.
#pragma once

#include "filesystems/block.h"

#include <span>

class sparse_store {
public:
    // Makes sure that a `write` of these word-aligned bytes will keep them. Returns 0,
    // `KEPT_AS_ZEROS` when no page is needed for them, -ENOMEM, or for new data -ENOSPC when the
    // stores together have all the memory that they may.
    [[nodiscard]] int reserve(u32 offset, std::span<const u8> bytes, room_for use);

    // Bytes for which there is no page are taken for zeros.
    void write(u32 offset, std::span<const u8> bytes);
    void read(u32 offset, std::span<u8> bytes) const;

    // Back to all zeros.
    void clear();

private:
    u8* find(u32 offset) const;
    void** first_empty_slot(u32 offset);

    void* root_ = nullptr; // a table of tables of pages
};
