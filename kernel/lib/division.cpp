// The 64-bit division that the compiler calls, the processor's being 32 bits wide.

#include "lib/types.h"

namespace {

struct division {
    u64 quotient;
    u64 remainder;
};

division divide(u64 dividend, u64 divisor)
{
    // Division by zero comes this way too, and traps as it does for any other type.
    if ((dividend | divisor) >> 32 == 0 || divisor == 0) {
        u32 top = static_cast<u32>(dividend), bottom = static_cast<u32>(divisor);
        return {top / bottom, top % bottom};
    }

    u64 bit = 1;
    while (divisor <= dividend >> 1) {
        divisor <<= 1;
        bit <<= 1;
    }

    u64 quotient = 0;
    for (; bit != 0; bit >>= 1, divisor >>= 1) {
        if (dividend >= divisor) {
            dividend -= divisor;
            quotient |= bit;
        }
    }
    return {quotient, dividend};
}

u64 negated_if(bool negative, u64 value)
{
    return negative ? -value : value;
}

division divide_magnitudes(s64 dividend, s64 divisor)
{
    return divide(negated_if(dividend < 0, dividend), negated_if(divisor < 0, divisor));
}

} // namespace

extern "C" {

u64 __udivdi3(u64 dividend, u64 divisor)
{
    return divide(dividend, divisor).quotient;
}

u64 __umoddi3(u64 dividend, u64 divisor)
{
    return divide(dividend, divisor).remainder;
}

s64 __divdi3(s64 dividend, s64 divisor)
{
    return negated_if((dividend ^ divisor) < 0, divide_magnitudes(dividend, divisor).quotient);
}

s64 __moddi3(s64 dividend, s64 divisor)
{
    return negated_if(dividend < 0, divide_magnitudes(dividend, divisor).remainder);
}
}
