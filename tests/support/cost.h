// Measuring costs, in programs and modules, for the table of `./orvek bench`.
#pragma once

#include "support/check.h"
#include "support/simulator.h"

// Made at compile time, since there is no floating point to do it with later.
struct budget {
    consteval budget(double limit) : hundredths(static_cast<unsigned long>(limit * 100 + 0.5)) {}

    unsigned long hundredths;
};

// The instructions that `rounds` calls of `action` take, with the loop and all that the kernel does
// meanwhile.
template <typename Action>
unsigned long measure(unsigned rounds, Action action)
{
    unsigned long start = instructions();
    for (unsigned round = 0; round < rounds; round++)
        action();
    return instructions() - start;
}

// Adds a row whose cost is `amount` divided by `units`: rounds, bytes, or another amount for a
// ratio.
inline void report_cost(const char* name, unsigned long amount, unsigned long units,
                        budget limit = 0)
{
    TEST_PRINT("COST|%s|%lu|%lu|%lu\n", name, amount, units, limit.hundredths);
}
