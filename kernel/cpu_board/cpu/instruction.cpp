// Branches and refused FP operations, carried out on saved registers.

#include "instruction.h"

namespace {

constexpr unsigned LINK_REGISTER = 31;
constexpr u32 JUMP_REGION = 0xf0000000;

namespace special_function {
constexpr unsigned jr = 8;
constexpr unsigned jalr = 9;
} // namespace special_function

// The rt field of a branch on a register's sign or on an FP condition.
namespace branch_bit {
constexpr unsigned on_true = 0x01; // for a sign: when not negative
constexpr unsigned likely = 0x02;
constexpr unsigned link = 0x10;
constexpr unsigned condition_shift = 2;
} // namespace branch_bit

bool fp_condition(u32 fp_csr, unsigned number)
{
    constexpr unsigned first_bit = 23;
    constexpr unsigned flush_to_zero_bit = 24; // the other seven follow it
    return fp_csr >> (number == 0 ? first_bit : flush_to_zero_bit + number) & 1;
}

namespace fp_function {
constexpr unsigned last_arithmetic = 15;
constexpr unsigned first_to_word = 12; // round.w, then trunc.w, ceil.w and floor.w
constexpr unsigned convert_to_single = 32;
constexpr unsigned convert_to_double = 33;
constexpr unsigned convert_to_word = 36;
constexpr unsigned first_comparison = 48;
} // namespace fp_function

// The fields of the control word.
namespace fp_csr_field {
constexpr u32 rounding = 3;
constexpr unsigned flags_shift = 2;
constexpr unsigned enables_shift = 7;
constexpr unsigned cause_shift = 12;
constexpr u32 causes = 0x3f;
constexpr u32 flagged = 0x1f; // the exceptions that have flags and enables as well
constexpr u32 flush_to_zero = 1U << 24;
} // namespace fp_csr_field

// Each one bit, in the order of the flag, enable and cause fields.
namespace fp_exception {
constexpr u32 inexact = 1;
constexpr u32 invalid = 16;
} // namespace fp_exception

// The rounding modes, in the order of the control word's field and of trunc.w, ceil.w and
// floor.w after round.w.
enum class fp_rounding : u8 { nearest, toward_zero, upward, downward };

constexpr u32 LARGEST_WORD = 0x7fffffff;
constexpr u32 MOST_NEGATIVE_WORD = 0x80000000;

struct word_result {
    u32 word;
    u32 exceptions;
};

// How a floating format lays out its bits, counted from the lowest.
struct fp_layout {
    unsigned fraction_bits;
    unsigned exponent_bits;
};
constexpr fp_layout SINGLE_LAYOUT{23, 8}, DOUBLE_LAYOUT{52, 11};

// What is left below the integer part, against a half.
enum class remainder : u8 { none, below_half, half, above_half };

// A value that cannot be one word is invalid; the unit's default for that is the largest word, and
// minus infinity gives the most negative one.
word_result converted_to_word(u64 bits, fp_layout layout, fp_rounding rounding, bool flush)
{
    const u64 fraction_mask = (u64{1} << layout.fraction_bits) - 1;
    const u32 exponent_mask = (1U << layout.exponent_bits) - 1;
    const int bias = static_cast<int>(exponent_mask >> 1);
    const bool negative = bits >> (layout.fraction_bits + layout.exponent_bits) & 1;
    const u32 exponent = bits >> layout.fraction_bits & exponent_mask;
    const u64 fraction = bits & fraction_mask;

    if (exponent == exponent_mask) {
        bool minus_infinity = negative && fraction == 0;
        return {minus_infinity ? MOST_NEGATIVE_WORD : LARGEST_WORD, fp_exception::invalid};
    }
    if (exponent == 0 && (flush || fraction == 0))
        return {0, 0};

    // The value is significand x 2^scale.
    const u64 significand = exponent == 0 ? fraction : fraction | (fraction_mask + 1);
    const int scale = static_cast<int>(exponent == 0 ? 1 : exponent) - bias -
                      static_cast<int>(layout.fraction_bits);
    constexpr int word_bits = 32, wide_bits = 64;
    u64 whole = 0;
    remainder rest = remainder::none;
    if (scale >= 0) {
        if (scale > word_bits || significand >> (word_bits - scale) != 0)
            return {LARGEST_WORD, fp_exception::invalid};
        whole = significand << scale;
    } else if (-scale >= wide_bits) {
        rest = remainder::below_half;
    } else {
        const unsigned shift = -scale;
        const u64 below = significand & ((u64{1} << shift) - 1);
        const u64 half = u64{1} << (shift - 1);
        whole = significand >> shift;
        rest = below == 0      ? remainder::none
               : below < half  ? remainder::below_half
               : below == half ? remainder::half
                               : remainder::above_half;
    }

    bool away_from_zero = false;
    switch (rounding) {
    case fp_rounding::nearest:
        away_from_zero = rest == remainder::above_half || (rest == remainder::half && whole & 1);
        break;
    case fp_rounding::toward_zero:
        break;
    case fp_rounding::upward:
        away_from_zero = rest != remainder::none && !negative;
        break;
    case fp_rounding::downward:
        away_from_zero = rest != remainder::none && negative;
        break;
    }
    whole += away_from_zero;
    if (whole > (negative ? u64{MOST_NEGATIVE_WORD} : u64{LARGEST_WORD}))
        return {LARGEST_WORD, fp_exception::invalid};
    u32 word = static_cast<u32>(whole);
    return {negative ? 0 - word : word, rest == remainder::none ? 0 : fp_exception::inexact};
}

// As the unit records exceptions: all in the cause field, and in the flags unless one of them is
// enabled, which stops the operation.
bool stopped_by(u32 exceptions, u32& fp_csr)
{
    using namespace fp_csr_field;
    fp_csr = (fp_csr & ~(causes << cause_shift)) | exceptions << cause_shift;
    if (exceptions & fp_csr >> enables_shift & flagged)
        return true;
    fp_csr |= exceptions << flags_shift;
    return false;
}

fp_emulation emulate_conversion(instruction operation, const fp_register_file& registers,
                                u32& fp_csr)
{
    constexpr unsigned single_format = 0, double_format = 1;

    unsigned function = operation.function();
    auto rounding = static_cast<fp_rounding>(function == fp_function::convert_to_word
                                                 ? fp_csr & fp_csr_field::rounding
                                                 : function - fp_function::first_to_word);
    bool flush = fp_csr & fp_csr_field::flush_to_zero;
    word_result result;
    if (operation.fp_format() == single_format) {
        result = converted_to_word(registers.read(operation.fs()), SINGLE_LAYOUT, rounding, flush);
    } else if (operation.fp_format() == double_format) {
        unsigned pair = align_down(operation.fs(), 2);
        u64 bits = u64{registers.read(pair + 1)} << 32 | registers.read(pair);
        result = converted_to_word(bits, DOUBLE_LAYOUT, rounding, flush);
    } else {
        return fp_emulation::unknown;
    }
    if (stopped_by(result.exceptions, fp_csr))
        return fp_emulation::stopped;
    registers.write(operation.fd(), result.word);
    return fp_emulation::done;
}

} // namespace

u32 emulate_branch(instruction branch, u32 pc, std::span<u32, 32> regs, u32 fp_csr)
{
    u32 slot = pc + sizeof(instruction);
    u32 after = slot + sizeof(instruction);
    auto taken_if = [&](bool condition) { return condition ? slot + branch.offset() * 4 : after; };

    s32 left = regs[branch.rs()];
    s32 right = regs[branch.rt()];
    bool on_true = branch.rt() & branch_bit::on_true;

    switch (branch.major()) {
    case opcode::special:
        if (branch.function() != special_function::jr &&
            branch.function() != special_function::jalr)
            return pc;
        if (branch.function() == special_function::jalr && branch.rd() != 0)
            regs[branch.rd()] = after;
        return left;
    case opcode::regimm:
        if (branch.rt() & ~(branch_bit::on_true | branch_bit::likely | branch_bit::link))
            return pc;
        if (branch.rt() & branch_bit::link)
            regs[LINK_REGISTER] = after;
        return taken_if((left >= 0) == on_true);
    case opcode::jal:
        regs[LINK_REGISTER] = after;
        [[fallthrough]];
    case opcode::j:
        return (slot & JUMP_REGION) | branch.jump_index() * 4;
    case opcode::beq:
    case opcode::beql:
        return taken_if(left == right);
    case opcode::bne:
    case opcode::bnel:
        return taken_if(left != right);
    case opcode::blez:
    case opcode::blezl:
        return taken_if(left <= 0);
    case opcode::bgtz:
    case opcode::bgtzl:
        return taken_if(left > 0);
    case opcode::cop1:
        return taken_if(fp_condition(fp_csr, branch.rt() >> branch_bit::condition_shift) ==
                        on_true);
    default:
        return pc;
    }
}

fp_emulation emulate_fp_operation(instruction operation, const fp_register_file& registers,
                                  u32& fp_csr)
{
    using namespace fp_function;
    unsigned function = operation.function();
    if (function == convert_to_word || (function >= first_to_word && function <= last_arithmetic))
        return emulate_conversion(operation, registers, fp_csr);
    bool known = function <= last_arithmetic || function == convert_to_single ||
                 function == convert_to_double || function >= first_comparison;
    return known ? fp_emulation::done : fp_emulation::unknown;
}
