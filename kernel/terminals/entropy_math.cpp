// The pool's mixing function and the two hashes that hide its contents.

#include "entropy_math.h"

#include <bit>

namespace {

// Stirs words into the entropy pool and derives hashes from it. Adding walks backwards through the
// pool two words at a time, combining the input with tapped words and a CRC twist. Drawing runs
// the SHA-1 compression over the whole pool, feeds the result back through the same mixing and
// folds what the caller receives. The shortened MD4 is separate: it works on its caller's block
// and leaves the pool alone.
constexpr u32 CRC32_POLYNOMIAL = 0xedb88320;
constexpr u32 ROOT_2 = 0x5a827999; // the hashes' round constants: 2^30 times a square root
constexpr u32 ROOT_3 = 0x6ed9eba1;
constexpr u32 ROOT_5 = 0x8f1bbcdc;
constexpr u32 ROOT_10 = 0xca62c1d6;

constexpr std::array<u32, 5> SHA1_START = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476,
                                           0xc3d2e1f0};
constexpr unsigned SHA1_BLOCK_WORDS = 16;
constexpr unsigned SHA1_ROUND_STEPS = 20;

// What three steps of the CRC-32 shift register add for the three bits that they shift out.
constexpr auto TWIST = [] {
    // Bit 0 leaves first and its polynomial is shifted twice more, so entry 1 is the polynomial >>
    // 2, while entry 4 is the polynomial itself. The polynomial's five low bits are zero, so those
    // shifts push out no further ones and the entries simply combine by XOR.
    std::array<u32, 8> table{};
    for (unsigned bits = 0; bits < table.size(); ++bits)
        for (unsigned bit = 0; bit < 3; ++bit)
            if (bits >> bit & 1)
                table[bits] ^= CRC32_POLYNOMIAL >> (2 - bit);
    return table;
}();

u32 twist(u32 word)
{
    return word >> 3 ^ TWIST[word % TWIST.size()];
}

u32 choose(u32 x, u32 y, u32 z)
{
    // Takes y's bit where x is 1 and z's where it is 0: x 1100, y 1010 and z 0110 give 1010.
    return z ^ (x & (y ^ z));
}

u32 majority(u32 x, u32 y, u32 z)
{
    return (x & y) | (z & (x | y));
}

u32 parity(u32 x, u32 y, u32 z)
{
    return x ^ y ^ z;
}

void sha1_compress(std::array<u32, 5>& state, const u32* block)
{
    u32 schedule[SHA1_BLOCK_WORDS];
    // Sixteen slots serve all eighty steps. Step 20 reads slots 1, 12 and 6, plus slot 4, which
    // still holds the word of step 4 until the assignment replaces it.
    auto word = [&](unsigned step) -> u32& { return schedule[step % SHA1_BLOCK_WORDS]; };

    auto [a, b, c, d, e] = state;
    // Lives outside the lambda so that each round carries on where the last one ended.
    unsigned step = 0;
    auto round = [&](u32 (*combine)(u32, u32, u32), u32 constant) {
        for (unsigned end = step + SHA1_ROUND_STEPS; step < end; ++step) {
            if (step < SHA1_BLOCK_WORDS)
                word(step) = block[step];
            else
                word(step) =
                    std::rotl(word(step - 3) ^ word(step - 8) ^ word(step - 14) ^ word(step), 1);
            u32 next = std::rotl(a, 5) + combine(b, c, d) + e + constant + word(step);
            e = d;
            d = c;
            c = std::rotl(b, 30);
            b = a;
            a = next;
        }
    };
    round(choose, ROOT_2);
    round(parity, ROOT_3);
    round(majority, ROOT_5);
    round(parity, ROOT_10);
    // Without adding the old state, the steps could be run backwards from the result.
    state = {state[0] + a, state[1] + b, state[2] + c, state[3] + d, state[4] + e};
}

} // namespace

void entropy_pool::add(u32 x, u32 y)
{
    constexpr unsigned taps[] = {103, 76, 51, 25, 0};

    // Going from 0 to the top relies on unsigned wrap-around and on ENTROPY_POOL_WORDS dividing
    // 2^32. Steps of two from 0 keep the index even, so at + 1 needs no modulo below.
    unsigned at = add_pointer = (add_pointer - 2) % ENTROPY_POOL_WORDS;
    int turn = rotation = (rotation + (at ? 7 : 14)) % 32;
    x = std::rotl(x, turn);
    y = std::rotl(y, turn);
    // Tap 0 brings in the two words about to be overwritten, so their old contents still count.
    for (unsigned tap : taps) {
        x ^= words[(at + tap + 1) % ENTROPY_POOL_WORDS];
        y ^= words[(at + tap) % ENTROPY_POOL_WORDS];
    }
    words[at + 1] = twist(x ^ words[(at + 2) % ENTROPY_POOL_WORDS]);
    // Uses the word just stored, so x affects both new words. Swapping the two stores would change
    // the mixing.
    words[at] = twist(y ^ words[at + 1]);
}

void entropy_pool::draw(std::array<u32, 5>& hash, u32 salt)
{
    hash = SHA1_START;
    // The pool length must be a multiple of 16 words, or the last block would run past its end.
    for (unsigned at = 0; at < ENTROPY_POOL_WORDS; at += SHA1_BLOCK_WORDS)
        sha1_compress(hash, words + at);

    // The unfolded words go back before each fold. Words 0 and 3, words 1 and 4, and the halves of
    // word 2 fold together, so 160 bits shrink to the 80 of draw_size.
    for (unsigned k = 0; k < 2; ++k) {
        add(hash[k], hash[k + 3]);
        hash[k] ^= hash[k + 3];
    }
    add(hash[2], salt);
    hash[2] ^= hash[2] >> 16;
}

u32 half_md4(const std::array<u32, 12>& block)
{
    static constexpr struct {
        u32 (*combine)(u32, u32, u32);
        u32 constant;
        u8 order[8];
        u8 rotations[4];
    } rounds[] = {
        {choose, 0, {0, 1, 2, 3, 4, 5, 6, 7}, {3, 7, 11, 19}},
        {majority, ROOT_2, {1, 3, 5, 7, 0, 2, 4, 6}, {3, 5, 9, 13}},
        {parity, ROOT_3, {3, 7, 2, 6, 1, 5, 0, 4}, {3, 9, 11, 15}},
    };

    u32 a = block[8], b = block[9], c = block[10], d = block[11];
    for (const auto& round : rounds) {
        for (unsigned step = 0; step < sizeof round.order; ++step) {
            u32 sum = a + round.combine(b, c, d) + block[round.order[step]] + round.constant;
            a = d;
            d = c;
            c = b;
            b = std::rotl(sum, round.rotations[step % sizeof round.rotations]);
        }
    }
    // One word of the final state is returned, with its own starting value added as in full MD4.
    return b + block[9];
}
