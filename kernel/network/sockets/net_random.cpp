// A linear congruential generator, stirred by the tick. It serves jitter in timers, not secrets.

#include "core/timer.h"
#include "network/utilities.h"

namespace {

constexpr u32 INITIAL_SEED = 152;
constexpr u32 MULTIPLIER = 69069;

u32 seed = INITIAL_SEED;

} // namespace

u32 net_random()
{
    seed = seed * MULTIPLIER + 1;
    return seed ^ jiffies;
}

void net_srandom(u32 value)
{
    seed ^= value;
    net_random();
}
