// The arithmetic of the entropy pool. It depends on nothing else in the kernel.
#pragma once

#include "abi/random.h"

#include <array>

struct entropy_pool {
    unsigned add_pointer;
    int entropy_count; // an estimate, in bits
    unsigned rotation;
    u32 words[ENTROPY_POOL_WORDS];

    // Stirs two words in, so that each soon affects all of the pool.
    void add(u32 x, u32 y);

    // SHA-1 of the words as they are, without padding.
    std::array<u32, 5> hash() const;
};

// Three short rounds of MD4 over the first eight words, with the last four as the starting state.
u32 half_md4(const std::array<u32, 12>& block);
