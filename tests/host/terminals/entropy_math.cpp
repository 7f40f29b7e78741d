// The entropy pool's arithmetic, against plain restatements and a known SHA-1 digest.
// @source kernel/terminals/entropy_math.cpp

#include "kernel/terminals/entropy_math.h"

#include <algorithm>
#include <bit>
#include <gtest/gtest.h>
#include <random>

namespace {

// Restates the pool's mixing and half-MD4 in a plain form and runs them next to the kernel's
// versions on the same numbers. `model_add` is one step of the pool, built on this shift by three
// bits with the reflected CRC-32 polynomial; a draw must leave the pool as three such steps on the
// digest would.
u32 three_crc_steps(u32 word)
{
    for (int step = 0; step < 3; ++step)
        word = word >> 1 ^ (word & 1 ? 0xedb88320 : 0);
    return word;
}

void model_add(entropy_pool& pool, u32 x, u32 y)
{
    // 126 is -2 modulo 128: the pointer steps back by a pair of words, from 0 to 126. The rotation
    // grows by 7, and by 14 when the pointer comes to 0.
    unsigned i = pool.add_pointer = (pool.add_pointer + 126) % 128;
    pool.rotation = (pool.rotation + (i == 0 ? 14 : 7)) % 32;
    auto at = [&](unsigned step) -> u32& { return pool.words[(i + step) % 128]; };
    at(1) = three_crc_steps(std::rotl(x, pool.rotation) ^ at(104) ^ at(77) ^ at(52) ^ at(26) ^
                            at(1) ^ at(2));
    // This reads the `at(1)` just written, so the two statements cannot change places.
    at(0) = three_crc_steps(std::rotl(y, pool.rotation) ^ at(103) ^ at(76) ^ at(51) ^ at(25) ^
                            at(0) ^ at(1));
}

TEST(entropy, mixing_follows_the_model_round_the_pool)
{
    std::mt19937 numbers;
    entropy_pool pool{};
    entropy_pool model{};
    for (int round = 0; round < 300; ++round) {
        u32 x = numbers(), y = numbers();
        pool.add(x, y);
        model_add(model, x, y);
        ASSERT_TRUE(std::ranges::equal(pool.words, model.words)) << round;
    }
}

TEST(entropy, a_draw_is_the_folded_sha1_and_feeds_it_back)
{
    // The pool is made the padded message of 500 letters a.
    constexpr u32 digest[] = {0xe62ca560, 0x9e96073f, 0xfdc80ad4, 0x80510d6d, 0xe0a13f3e};
    entropy_pool pool{};
    // 125 words are the 500 letters, then come the padding bit, a zero word and the length of 4000
    // bits: 128 words, eight SHA-1 blocks.
    std::fill_n(pool.words, 125, 0x61616161);
    pool.words[125] = 0x80000000;
    pool.words[127] = 500 * 8;

    entropy_pool model = pool;
    model_add(model, digest[0], digest[3]);
    model_add(model, digest[1], digest[4]);
    model_add(model, digest[2], 77);

    std::array<u32, 5> drawn;
    pool.draw(drawn, 77);
    EXPECT_EQ(drawn[0], digest[0] ^ digest[3]);
    EXPECT_EQ(drawn[1], digest[1] ^ digest[4]);
    // The middle word of the digest is folded on itself, so the test looks at its low 16 bits
    // alone: 0x0ad4 ^ 0xfdc8 = 0xf71c.
    EXPECT_EQ(u16(drawn[2]), u16(digest[2] ^ digest[2] >> 16));
    EXPECT_TRUE(std::ranges::equal(pool.words, model.words));
}

TEST(entropy, half_md4_follows_the_model)
{
    std::array<u32, 12> block;
    std::ranges::generate(block, std::mt19937{});

    u32 state[] = {block[8], block[9], block[10], block[11]};
    const int order[] = {0, 1, 2, 3, 4, 5, 6, 7, 1, 3, 5, 7, 0, 2, 4, 6, 3, 7, 2, 6, 1, 5, 0, 4};
    const int turns[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
    for (int step = 0; step < 24; ++step) {
        // The roles of the four words move round instead of the values: word(0) is state[0], then
        // state[3], state[2] and state[1]. Starting from 24 keeps the index from going negative.
        auto word = [&](int offset) -> u32& { return state[(24 - step + offset) % 4]; };
        u32 x = word(1), y = word(2), z = word(3);
        const u32 mixed[] = {(x & y) | (~x & z), ((x & y) | (x & z) | (y & z)) + 0x5a827999,
                             (x ^ y ^ z) + 0x6ed9eba1};
        word(0) =
            std::rotl(word(0) + mixed[step / 8] + block[order[step]], turns[step / 8][step % 4]);
    }
    EXPECT_EQ(half_md4(block), state[1] + block[9]);
}

} // namespace
