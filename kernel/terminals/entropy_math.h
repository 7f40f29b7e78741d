// The arithmetic of the entropy pool. It depends on nothing else in the kernel.
#pragma once

#include "abi/random.h"

#include <array>

struct entropy_pool {
    static constexpr size_t draw_size = 10;

    unsigned add_pointer;
    int entropy_count; // an estimate, in bits
    unsigned rotation;
    u32 words[ENTROPY_POOL_WORDS];

    // Stirs two words in, so that each soon affects all of the pool.
    void add(u32 x, u32 y);

    // Hashes the pool and stirs the hash and `salt` back in. The first `draw_size` bytes of `hash`
    // may be given out: they are folded, so that what went back cannot be told from them.
    void draw(std::array<u32, 5>& hash, u32 salt);
};

// Three short rounds of MD4 over the first eight words, with the last four as the starting state.
u32 half_md4(const std::array<u32, 12>& block);
