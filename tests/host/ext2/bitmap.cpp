// The word-wise searches of a bitmap, against bit-wise ones.

#include "kernel/filesystems/ext2/bitmap.h"

#include <gtest/gtest.h>
#include <random>

// Checks the two word-wise searches, for a clear bit and for a zero byte, against plain loops over
// the same memory. The ranges tried take in empty ones and those that start or end inside a byte.
TEST(ext2_bitmap, searches_agree_with_plain_ones)
{
    constexpr u32 bits = 96;

    // Mostly the bytes that a test for a zero byte could mistake.
    constexpr u8 bytes[] = {0xff, 0xff, 0xff, 0x00, 0x01, 0x80, 0x7f, 0xfe, 0x10};
    // A default-constructed engine has a fixed seed, so a failing round comes back on the next
    // run.
    std::mt19937 random;
    for (int round = 0; round < 200; ++round) {
        u32 words[bits / 32];
        u8* data = reinterpret_cast<u8*>(words);
        std::generate_n(data, sizeof(words), [&] { return bytes[random() % std::size(bytes)]; });
        ext2_bitmap bitmap{words};

        for (u32 end = 0; end <= bits; ++end) {
            for (u32 start = 0; start <= end; ++start) {
                u32 bit = start;
                while (bit < end && data[bit / 8] >> bit % 8 & 1)
                    ++bit;
                ASSERT_EQ(bitmap.find_clear_bit(start, end), bit);

                // The search begins with the byte that holds start, so with start 13 and byte 1
                // zero the answer is 8.
                u32 byte = start / 8;
                while (byte * 8 < end && data[byte] != 0)
                    ++byte;
                ASSERT_EQ(bitmap.find_clear_byte(start, end), std::min(byte * 8, end));
            }
        }
    }
}
