// Writes the rows of the FP unit's test as a header, with what this machine computes for each:
// the same operations on the same operands in the same rounding mode, and the exceptions they
// raise. Where an operand or the result is too small to be normal, the row is computed with those
// treated as zero, as the unit does once flush-to-zero is on.
//
// Two things differ by design from this machine: the unit's quiet NaN has the top fraction bit
// clear, so its NaNs are written in its own form; and conversions to a word that cannot give
// one are left out, since the unit hands them to software.

#include "support/fp_reference.h"

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>
#include <xmmintrin.h>

#pragma STDC FENV_ACCESS ON

namespace {

// Computes each row on the host's own floating-point unit and prints the collected rows as a C++
// table. The `add_` functions choose operands and hand a small computation to `on_host`, which
// sets the rounding mode, runs it and gathers the exceptions. Arithmetic and conversions from
// floating point or words go through `add_row`, which may repeat them with flushing on; compares
// and conversions to a word push their rows themselves. `main` fills `rows` completely before it
// opens the output, whose path is its first argument.
constexpr unsigned flush_and_treat_as_zero = 0x8040; // of the SSE control register
// All exponent bits are set, the top fraction bit is clear and the other fraction bits are set.
// The host's quiet NaN has that top bit set, so its bits could not be compared with the unit's.
constexpr uint32_t unit_single_nan = 0x7fbfffff;
constexpr uint64_t unit_double_nan = 0x7ff7ffffffffffff;
// Indexed by the value of `fp_rounding`, so it must keep that enum's order.
constexpr int host_rounding[] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
constexpr fp_rounding every_mode[] = {fp_rounding::nearest, fp_rounding::toward_zero,
                                      fp_rounding::up, fp_rounding::down};

// The host and the unit place these flags at different bits, so each is translated by itself.
unsigned unit_flags(int raised)
{
    return (raised & FE_INEXACT ? fp_flag::inexact : 0) |
           (raised & FE_UNDERFLOW ? fp_flag::underflow : 0) |
           (raised & FE_OVERFLOW ? fp_flag::overflow : 0) |
           (raised & FE_DIVBYZERO ? fp_flag::divide_by_zero : 0) |
           (raised & FE_INVALID ? fp_flag::invalid : 0);
}

// Any NaN, whatever its sign and fraction, becomes the unit's one pattern. Operands pass through
// here too, so the test feeds the unit its own form of NaN. A single fills the low 32 bits and
// leaves the upper ones 0.
template <class Float>
uint64_t unit_bits(Float value)
{
    if constexpr (sizeof(Float) == sizeof(double))
        return std::isnan(value) ? unit_double_nan : std::bit_cast<uint64_t>(value);
    else
        return std::isnan(value) ? unit_single_nan : std::bit_cast<uint32_t>(value);
}

template <class Float>
bool is_tiny(Float value)
{
    return std::fpclassify(value) == FP_SUBNORMAL; // which raises nothing
}

struct computed {
    uint64_t bits;
    // The computations leave this 0, and `on_host` fills it in after they have run.
    unsigned flags;
    bool tiny; // the result, before any flushing
};

// Runs `compute` (which gives the result's bits and whether it is tiny) in a rounding mode.
template <class Compute>
computed on_host(fp_rounding rounding, bool flush, Compute compute)
{
    // Holds the flush bits, the rounding mode and the exception flags, all of which the last
    // `_mm_setcsr` brings back.
    const unsigned saved = _mm_getcsr();
    // 0x8000 flushes tiny results to zero and 0x0040 treats tiny operands as zero; the unit's mode
    // covers both.
    if (flush)
        _mm_setcsr(saved | flush_and_treat_as_zero);
    std::fesetround(host_rounding[unsigned(rounding)]);
    // Whatever was raised earlier must not end up in this row.
    std::feclearexcept(FE_ALL_EXCEPT);
    computed result = compute();
    // Read right after the computation, before anything else can raise a flag.
    result.flags = unit_flags(std::fetestexcept(FE_ALL_EXCEPT));
    // `fesetround` also sets the x87 rounding mode, which restoring the SSE register would leave
    // changed.
    std::fesetround(FE_TONEAREST);
    _mm_setcsr(saved);
    return result;
}

std::vector<fp_row> rows;

// Adds the row, computed without flushing and, if something in it is tiny, with.
template <class Float, class Compute>
void add_row(fp_operation operation, bool is_double, fp_rounding rounding, uint64_t a, uint64_t b,
             bool tiny_operand, Compute compute)
{
    computed plain = on_host(rounding, false, compute);
    // Both tests of the result are needed. The smallest normal number times 0.75 is tiny but
    // exact, so it raises no underflow. 1e-50 as a single rounds to 0 in nearest mode, which is
    // not subnormal, but does raise it.
    bool flushes = tiny_operand || plain.tiny || (plain.flags & fp_flag::underflow);
    // The plain result is kept only where flushing could not change it. `flushes` goes into the
    // row so that the test can tell the two kinds apart.
    computed result = flushes ? on_host(rounding, true, compute) : plain;
    rows.push_back({operation, is_double, rounding, flushes, a, b, result.bits, result.flags});
}

template <class Float>
Float arithmetic(fp_operation operation, Float a, Float b)
{
    // Volatile, so that the operation happens at run time, between setting the mode and reading
    // the flags, and is not folded by the compiler.
    volatile Float x = a, y = b;
    switch (operation) {
    case fp_operation::add:
        return x + y;
    case fp_operation::sub:
        return x - y;
    case fp_operation::mul:
        return x * y;
    case fp_operation::div:
        return x / y;
    // Anything but the four operations above is taken as a square root, which ignores `b`.
    default:
        return std::sqrt(x);
    }
}

template <class Float>
void add_arithmetic()
{
    using limits = std::numeric_limits<Float>;
    constexpr bool is_double = sizeof(Float) == sizeof(double);
    // Twelve pairs, four operations and four modes give 192 rows for each type. The pairs reach
    // every exception: max * max overflows, 1 / 0 divides by zero, 0 / 0 and infinity - infinity
    // are invalid. 1 + epsilon / 4 is inexact and gives 1 in nearest mode but the next number up
    // when rounding up.
    const Float pairs[][2] = {
        {1, 3},
        {-1, 3},
        {Float(0.1), Float(0.2)},
        {1, limits::epsilon() / 4},
        {limits::max(), limits::max()},
        {1, 0},
        {0, 0},
        {limits::infinity(), limits::infinity()},
        {-limits::infinity(), 2},
        {limits::quiet_NaN(), 1},
        {limits::min(), Float(0.75)},     // a result too small to be normal
        {limits::denorm_min() * 1000, 1}, // an operand
    };
    for (fp_operation operation :
         {fp_operation::add, fp_operation::sub, fp_operation::mul, fp_operation::div})
        for (auto [a, b] : pairs)
            for (fp_rounding rounding : every_mode)
                add_row<Float>(operation, is_double, rounding, unit_bits(a), unit_bits(b),
                               is_tiny(a) || is_tiny(b), [&] {
                                   Float result = arithmetic(operation, a, b);
                                   // Whether the result is tiny is judged inside the computation,
                                   // in the same mode that produced it.
                                   return computed{unit_bits(result), 0, is_tiny(result)};
                               });

    // -1 is invalid, while the root of -0 is -0 and raises nothing. The unused second operand is
    // written as 0.
    for (Float a : {Float(2), Float(0.25), Float(-1), -Float(0), limits::infinity(),
                    limits::quiet_NaN(), limits::denorm_min() * 3})
        for (fp_rounding rounding : every_mode)
            add_row<Float>(fp_operation::sqrt, is_double, rounding, unit_bits(a), 0, is_tiny(a),
                           [&] {
                               Float result = arithmetic(fp_operation::sqrt, a, Float(0));
                               return computed{unit_bits(result), 0, is_tiny(result)};
                           });
}

template <class From, class To>
void add_conversions(fp_operation operation, std::initializer_list<From> values)
{
    // `is_double` in these rows describes the operand, not the result, so it is true for
    // `to_single`.
    constexpr bool from_double = sizeof(From) == sizeof(double);
    for (From value : values)
        for (fp_rounding rounding : every_mode)
            add_row<To>(operation, from_double, rounding, unit_bits(value), 0, is_tiny(value), [&] {
                // Volatile for the same reason as in `arithmetic`: the conversion must round at
                // run time.
                volatile From x = value;
                To result = To(x);
                return computed{unit_bits(result), 0, is_tiny(result)};
            });
}

template <class To>
void add_from_word(std::initializer_list<int32_t> values)
{
    constexpr bool is_double = sizeof(To) == sizeof(double);
    // The operand is stored as 32 bits without extending the sign, so -7 becomes 0xfffffff9.
    for (int32_t value : values)
        for (fp_rounding rounding : every_mode)
            add_row<To>(fp_operation::from_word, is_double, rounding, uint32_t(value), 0, false,
                        [&] {
                            volatile int32_t x = value;
                            return computed{unit_bits(To(x)), 0, false};
                        });
}

// To a word: `rint` in the row's mode, or in the mode that the operation names.
template <class Float>
void add_to_word(std::initializer_list<Float> values)
{
    constexpr bool is_double = sizeof(Float) == sizeof(double);
    // The first four always round one way, whatever mode the unit is in; only `convert` follows
    // the row's mode.
    const struct {
        fp_operation operation;
        fp_rounding fixed;
        bool by_mode;
    } kinds[] = {
        {fp_operation::truncate, fp_rounding::toward_zero, false},
        {fp_operation::round, fp_rounding::nearest, false},
        {fp_operation::ceil, fp_rounding::up, false},
        {fp_operation::floor, fp_rounding::down, false},
        {fp_operation::convert, fp_rounding::nearest, true},
    };
    for (auto [operation, fixed, by_mode] : kinds)
        for (Float value : values)
            for (fp_rounding rounding : every_mode) {
                // An operation with a fixed mode gets one row for each value and `convert` gets
                // four.
                if (!by_mode && rounding != fp_rounding::nearest)
                    continue;
                fp_rounding used = by_mode ? rounding : fixed;
                double rounded = 0;
                computed result = on_host(used, false, [&] {
                    volatile Float x = value;
                    // `rint` raises inexact when it changes the value, as a conversion would. For
                    // 2.5 it gives 2 in nearest mode, where ties go to the even number, and 3 when
                    // rounding up.
                    rounded = std::rint(x);
                    return computed{0, 0, false};
                });
                // Checked after rounding, because the mode decides: -2147483648.25 fits when
                // rounded to nearest or up, but down gives -2147483649 and the row is left out.
                // The lists must not hold a NaN, for which both comparisons would be false.
                if (rounded < std::numeric_limits<int32_t>::min() ||
                    rounded > std::numeric_limits<int32_t>::max())
                    continue;
                // Converted outside `on_host`, so it adds no flags. A result of -3 is stored as
                // 0xfffffffd with the upper half 0.
                result.bits = uint32_t(int32_t(rounded));
                rows.push_back({operation, is_double, rounding, false, unit_bits(value), 0,
                                result.bits, result.flags});
            }
}

template <class Float>
void add_compares()
{
    using limits = std::numeric_limits<Float>;
    constexpr bool is_double = sizeof(Float) == sizeof(double);
    // -0 and 0 compare as equal. With the NaN only `unordered` holds.
    const Float pairs[][2] = {{1, 2},
                              {2, 1},
                              {2, 2},
                              {-Float(0), 0},
                              {limits::quiet_NaN(), 1},
                              {limits::infinity(), limits::infinity()}};
    for (fp_operation operation : {fp_operation::less, fp_operation::less_equal,
                                   fp_operation::equal, fp_operation::unordered})
        for (auto [a, b] : pairs) {
            // Comparing does not round, so one mode is enough.
            computed result = on_host(fp_rounding::nearest, false, [&] {
                volatile Float x = a, y = b;
                // These forms, unlike `<` and `<=`, raise no invalid exception for a quiet NaN.
                bool holds = operation == fp_operation::less         ? __builtin_isless(x, y)
                             : operation == fp_operation::less_equal ? __builtin_islessequal(x, y)
                             : operation == fp_operation::equal      ? x == y
                                                                     : __builtin_isunordered(x, y);
                return computed{holds, 0, false};
            });
            rows.push_back({operation, is_double, fp_rounding::nearest, false, unit_bits(a),
                            unit_bits(b), result.bits, result.flags});
        }
}

const char* name_of(fp_operation operation)
{
    // Indexed by the value of `fp_operation`, and printed as that enum's member names, so an
    // operation added there needs its name at the same place here.
    constexpr const char* names[] = {
        "add",       "sub",       "mul",        "div",     "sqrt",     "to_single",
        "to_double", "from_word", "truncate",   "convert", "round",    "ceil",
        "floor",     "less",      "less_equal", "equal",   "unordered"};
    return names[unsigned(operation)];
}

} // namespace

int main(int, char** arguments)
{
    using dlimits = std::numeric_limits<double>;
    using flimits = std::numeric_limits<float>;
    add_arithmetic<float>();
    add_arithmetic<double>();
    // 1e300 is too large for a single: it becomes infinity in nearest mode and the largest single
    // toward zero. The last value is 1 + 2^-24, halfway between 1 and the next single, so nearest
    // gives 1 and up gives the next.
    add_conversions<double, float>(fp_operation::to_single,
                                   {1.0 / 3, 1e300, -1e300, 1e-50, dlimits::quiet_NaN(),
                                    -dlimits::infinity(), 1.0000000596046448});
    add_conversions<float, double>(
        fp_operation::to_double,
        {0.1f, -flimits::infinity(), flimits::quiet_NaN(), flimits::denorm_min() * 5});
    // 16777217 is 2^24 + 1, the first whole number that a single cannot hold. Down gives 16777216
    // and up 16777218.
    add_from_word<float>({0, -7, 16777217, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()});
    // A double holds every 32-bit word exactly, so the mode makes no difference in these rows.
    add_from_word<double>({0, -7, std::numeric_limits<int32_t>::max()});
    add_to_word<float>({2.5f, -2.5f, 3.75f, -3.25f, 0.5f, 1e9f, -2147483648.0f});
    add_to_word<double>({2.5, -2.5, 3.75, -3.25, 0.5, 2147483647.0, -2147483648.25});
    add_compares<float>();
    add_compares<double>();

    FILE* out = std::fopen(arguments[1], "w");
    if (!out)
        return 1;
    std::fprintf(out,
                 "// Written at build time by tests/reference/fp_operations.cpp.\n#pragma once\n\n"
                 "#include \"support/fp_reference.h\"\n\nconstexpr fp_row FP_ROWS[] = {\n");
    for (const fp_row& row : rows)
        std::fprintf(
            out, "    {fp_operation::%s, %s, fp_rounding(%u), %s, 0x%llx, 0x%llx, 0x%llx, %u},\n",
            name_of(row.operation), row.is_double ? "true" : "false", unsigned(row.rounding),
            row.flushes ? "true" : "false", row.a, row.b, row.result, row.flags);
    std::fprintf(out, "};\n");
    // Buffered output may fail only when it is flushed here, so the result of closing decides the
    // exit status.
    return std::fclose(out) == 0 ? 0 : 1;
}
