// One block's worth of bits, of which a set one stands for a block or an inode in use.
#pragma once

#include "lib/types.h"

#include <algorithm>
#include <bit>

// Searches go a word at a time, and give `end` when they find nothing below it.
class ext2_bitmap {
public:
    explicit ext2_bitmap(u32* words) : words_(words) {}

    bool is_set(u32 bit) const { return words_[bit / word_bits] & mask_of(bit); }
    void set(u32 bit) { words_[bit / word_bits] |= mask_of(bit); }
    void clear(u32 bit) { words_[bit / word_bits] &= ~mask_of(bit); }

    u32 find_clear_bit(u32 start, u32 end) const
    {
        return find(start, end, [](u32 word) { return ~word; });
    }

    // The first bit of the first byte without a set bit, from the byte that holds `start` on.
    u32 find_clear_byte(u32 start, u32 end) const
    {
        // The lowest byte that borrows without having had its top bit set was zero.
        return find(align_down(start, BITS_PER_BYTE), end, [](u32 word) {
            constexpr u32 lowest_bits = 0x01010101;
            return ((word - lowest_bits) & ~word) >> (BITS_PER_BYTE - 1) & lowest_bits;
        });
    }

    u32 count_clear_bits(u32 bytes) const
    {
        static constexpr u8 in_nibble[16] = {4, 3, 3, 2, 3, 2, 2, 1, 3, 2, 2, 1, 2, 1, 1, 0};
        const u8* data = reinterpret_cast<const u8*>(words_);
        u32 count = 0;
        for (u32 index = 0; index < bytes; ++index)
            count += in_nibble[data[index] % 16] + in_nibble[data[index] / 16];
        return count;
    }

private:
    static constexpr u32 word_bits = 32;

    static u32 mask_of(u32 bit) { return 1U << bit % word_bits; }

    // The lowest bit that `hits` sets for a word is the first place in it that is wanted.
    template <typename Hits>
    u32 find(u32 start, u32 end, Hits hits) const
    {
        if (start >= end)
            return end;
        const u32* word = words_ + start / word_bits;
        const u32* last = words_ + (end - 1) / word_bits;
        u32 found = hits(*word | (mask_of(start) - 1));
        while (!found) {
            if (word == last)
                return end;
            found = hits(*++word);
        }
        return std::min<u32>((word - words_) * word_bits + std::countr_zero(found), end);
    }

    u32* words_;
};
