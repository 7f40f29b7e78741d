// The rows of the FP unit's test, which the build machine fills with its own results
// (tests/reference/fp_operations.cpp). Both sides include this, so it needs no library.
#pragma once

// clang-format off
enum class fp_operation : unsigned char {
    add, sub, mul, div, sqrt,
    to_single, to_double, from_word, // from the other floating format, or from a word
    truncate, convert, round, ceil, floor, // to a word; "convert" in the current rounding mode
    less, less_equal, equal, unordered, // a compare and an FP branch: the result is 1 if taken
};
// clang-format on

// The unit's rounding modes, in its control register's bits 0-1.
enum class fp_rounding : unsigned char { nearest, toward_zero, up, down };

// The exceptions in the order of the control register's flag, enable and cause fields.
namespace fp_flag {
constexpr unsigned inexact = 1, underflow = 2, overflow = 4, divide_by_zero = 8, invalid = 16;
}

struct fp_row {
    fp_operation operation;
    bool is_double; // the format of the operands, or of the result for `from_word`
    fp_rounding rounding;
    bool flushes;            // an operand or the result is too small to be normal, and becomes zero
    unsigned long long a, b; // a single or a word in the low half
    unsigned long long result; // likewise
    unsigned flags;
};
