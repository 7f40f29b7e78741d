// The function-key strings: 256 slots whose strings lie end to end, in slot order, in one area.
//
// Replacing a string moves those after it, within the area when it has room, else into a larger
// one. The caller supplies the allocation, which may sleep, and the guard held while strings move,
// since the keyboard reads them from its interrupt. Depends on nothing, so that the host can test
// it.
#pragma once

#include "lib/types.h"

struct function_string_area {
    static constexpr unsigned slots = 256;
    static constexpr size_t first_size = 256;

    u8* strings[slots]; // null: no string
    u8* area;
    size_t size;
    size_t left;       // free bytes at the end
    const u8* builtin; // never freed

    u8* first_free() const { return area + (size - left); }

    // The start of the first string after slot `i`, or the free space.
    u8* next_start(unsigned i, unsigned& j) const
    {
        for (j = i + 1; j < slots; ++j)
            if (strings[j])
                return strings[j];
        return first_free();
    }

    // Moves the strings from slot `j` on by `delta` within the area, which has room.
    void shift(unsigned j, u8* j_start, long delta)
    {
        __builtin_memmove(j_start + delta, j_start, static_cast<size_t>(first_free() - j_start));
        for (unsigned k = j; k < slots; ++k)
            if (strings[k])
                strings[k] += delta;
        left -= static_cast<size_t>(delta);
    }

    // Copies the strings into `fresh`, leaving `delta` more bytes before slot `j`. Returns the old
    // area, for the caller to free unless it is the built-in one.
    u8* move(u8* fresh, size_t fresh_size, unsigned j, u8* j_start, long delta)
    {
        u8* old = area;
        auto before = static_cast<size_t>(j_start - old);
        auto after = static_cast<size_t>(first_free() - j_start);
        __builtin_memcpy(fresh, old, before);
        __builtin_memcpy(fresh + before + delta, j_start, after);
        for (unsigned k = 0; k < slots; ++k)
            if (strings[k])
                strings[k] = fresh + (strings[k] - old) + (k >= j ? delta : 0);
        left = left - static_cast<size_t>(delta) + fresh_size - size;
        area = fresh;
        size = fresh_size;
        return old;
    }

    // Gives slot `i` the `length` bytes of `text` and a terminator. `allocate`(size) returns a new
    // area or null, and may run anything meanwhile; `release` frees an area; a `Guard` is held
    // while the strings move. Returns 0, or -12 without a change.
    template <typename Guard, typename Allocate, typename Release>
    int replace(unsigned i, const u8* text, size_t length, Allocate allocate, Release release)
    {
        constexpr int out_of_memory = -12;
        u8* fresh = nullptr;
        size_t fresh_size = 0;
        for (;;) {
            // Worked out afresh after each allocation, in which another change may have run.
            u8* old = strings[i];
            long old_length =
                old ? static_cast<long>(__builtin_strlen(reinterpret_cast<const char*>(old))) : -1;
            long delta = static_cast<long>(length) - old_length;
            unsigned j;
            u8* j_start = next_start(i, j);
            size_t used = size - left;
            if (delta <= static_cast<long>(left)) {
                {
                    [[maybe_unused]] Guard held;
                    shift(j, j_start, delta);
                    if (!old)
                        strings[i] = j_start;
                    __builtin_memcpy(strings[i], text, length);
                    strings[i][length] = 0;
                }
                if (fresh)
                    release(fresh);
                return 0;
            }
            if (fresh && fresh_size >= used + static_cast<size_t>(delta)) {
                u8* replaced;
                {
                    [[maybe_unused]] Guard held;
                    long j_offset = j_start - area;
                    replaced = move(fresh, fresh_size, j, j_start, delta);
                    if (!old)
                        strings[i] = area + j_offset;
                    __builtin_memcpy(strings[i], text, length);
                    strings[i][length] = 0;
                }
                if (replaced != builtin)
                    release(replaced);
                return 0;
            }
            if (fresh)
                release(fresh);
            fresh_size = first_size;
            while (fresh_size < used + static_cast<size_t>(delta))
                fresh_size *= 2;
            fresh = allocate(fresh_size);
            if (!fresh)
                return out_of_memory;
        }
    }
};
