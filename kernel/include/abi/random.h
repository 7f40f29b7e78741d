// The requests of /dev/random and /dev/urandom. Entropy is counted in bits.
#pragma once

#include "lib/types.h"

constexpr int ENTROPY_POOL_WORDS = 128;
constexpr int ENTROPY_POOL_BITS = ENTROPY_POOL_WORDS * 32;

// Precedes the data of `get_pool` and `add_entropy`.
struct entropy_header {
    s32 entropy;
    s32 size; // in words for `get_pool`, in bytes for `add_entropy`
};
static_assert(sizeof(entropy_header) == 8);

// All but the first are the administrator's.
namespace random_request {
constexpr unsigned get_estimate = 0x40045200;    // int
constexpr unsigned add_to_estimate = 0x80045201; // int
constexpr unsigned get_pool = 0x40085202;
constexpr unsigned add_entropy = 0x80085203;
constexpr unsigned zero_estimate = 0x20005204;
constexpr unsigned clear_pool = 0x20005206;
} // namespace random_request
