// The FP unit (coprocessor 1) of the R4000-family processors, for runs with their PRId. The VR41xx
// has none: there every coprocessor-1 instruction raises coprocessor-unusable.
//
// The unit works in the 32-register mode: a double occupies an even register and the next, its
// low word in the even one. Arithmetic is the host's, which rounds as IEEE 754 says in each of the
// four modes. What the unit leaves to software it refuses with the unimplemented cause: operands
// and results too small to be normal (unless flush-to-zero is on, which makes them zero),
// conversions to a word that cannot give one, and the 64-bit integer formats. Any NaN operand
// gives the default NaN, whose quiet form has the top fraction bit clear.
#include "cpu/cpu.h"

#include <bit>
#include <cfenv>
#include <cmath>
#include <limits>

#pragma STDC FENV_ACCESS ON

namespace sim {

namespace {

// The control and status register, number 31; number 0 is the implementation register.
namespace fcsr {
constexpr u32 rounding = 3;
constexpr unsigned flags_shift = 2;
constexpr unsigned enables_shift = 7;
constexpr unsigned cause_shift = 12;
constexpr u32 condition = 1U << 23;
constexpr u32 flush_to_zero = 1U << 24;
constexpr u32 writable = 0x0183ffff;
} // namespace fcsr

// The exceptions, each one bit, in the order of the flag, enable and cause fields.
namespace fp_exception {
constexpr u32 inexact = 1, underflow = 2, overflow = 4, divide_by_zero = 8, invalid = 16;
constexpr u32 unimplemented = 32; // a cause only
constexpr u32 flagged = 31;
} // namespace fp_exception

namespace fp_format {
constexpr unsigned single = 16, double_ = 17, word = 20;
}

// The rs field of Op::cop1 below the formats.
namespace fp_move {
constexpr unsigned mfc1 = 0, cfc1 = 2, mtc1 = 4, ctc1 = 6, branch = 8;
}

// clang-format off
namespace fp_function {
enum : unsigned {
    add = 0, sub, mul, div, sqrt, abs, mov, neg,
    round_l = 8, trunc_l, ceil_l, floor_l, round_w, trunc_w, ceil_w, floor_w,
    cvt_s = 32, cvt_d = 33, cvt_w = 36,
    first_compare = 48,
};
}
// clang-format on

namespace compare_bit {
constexpr unsigned unordered = 1, equal = 2, less = 4, signalling = 8;
}

constexpr unsigned word_size = sizeof(u32);
constexpr unsigned fcsr_number = 31;
constexpr unsigned likely_bit = 2;
constexpr unsigned true_bit = 1;

constexpr int host_rounding[] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};

u32 exceptions_raised()
{
    const int raised = std::fetestexcept(FE_ALL_EXCEPT);
    return (raised & FE_INEXACT ? fp_exception::inexact : 0) |
           (raised & FE_UNDERFLOW ? fp_exception::underflow : 0) |
           (raised & FE_OVERFLOW ? fp_exception::overflow : 0) |
           (raised & FE_DIVBYZERO ? fp_exception::divide_by_zero : 0) |
           (raised & FE_INVALID ? fp_exception::invalid : 0);
}

template <class Float>
struct Bits;
template <>
struct Bits<float> {
    using Word = u32;
    static constexpr Word quiet = Word(1) << 22; // set: signalling, on this unit
    static constexpr Word default_nan = 0x7fbfffff;
};
template <>
struct Bits<double> {
    using Word = u64;
    static constexpr Word quiet = Word(1) << 51;
    static constexpr Word default_nan = 0x7ff7ffffffffffff;
};

template <class Float>
bool is_signalling(Float value)
{
    return std::isnan(value) &&
           std::bit_cast<typename Bits<Float>::Word>(value) & Bits<Float>::quiet;
}

template <class Float>
Float default_nan()
{
    return std::bit_cast<Float>(Bits<Float>::default_nan);
}

} // namespace

// The registers as the unit's formats see them.
template <class Float>
Float Cpu::fp_read(unsigned number) const
{
    if constexpr (sizeof(Float) == sizeof(u32)) {
        return std::bit_cast<Float>(f_[number]);
    } else {
        const unsigned pair = number & ~1U;
        return std::bit_cast<Float>(u64(f_[pair + 1]) << 32 | f_[pair]);
    }
}

template <class Float>
void Cpu::fp_write(unsigned number, Float value)
{
    if constexpr (sizeof(Float) == sizeof(u32)) {
        f_[number] = std::bit_cast<u32>(value);
    } else {
        const u64 bits = std::bit_cast<u64>(value);
        const unsigned pair = number & ~1U;
        f_[pair] = u32(bits);
        f_[pair + 1] = u32(bits >> 32);
    }
}

// Sets the cause field to `exceptions` and says whether they stop the instruction, which then
// raises the floating-point exception. Otherwise they are added to the flags.
bool Cpu::fp_stopped_by(u32 exceptions)
{
    const u32 enabled = fcsr_ >> fcsr::enables_shift & fp_exception::flagged;
    fcsr_ &= ~(u32(0x3f) << fcsr::cause_shift);
    fcsr_ |= exceptions << fcsr::cause_shift;
    if (exceptions & (enabled | fp_exception::unimplemented)) {
        raise(ExceptionCode::floating_point);
        return true;
    }
    fcsr_ |= (exceptions & fp_exception::flagged) << fcsr::flags_shift;
    return false;
}

namespace {

template <class Float>
bool is_tiny(Float value)
{
    return std::fpclassify(value) == FP_SUBNORMAL;
}

// Runs `compute` on the host in the unit's rounding mode, and gives its exceptions.
template <class Compute>
u32 on_host(u32 rounding, Compute compute)
{
    const int saved = std::fegetround();
    std::fesetround(host_rounding[rounding]);
    std::feclearexcept(FE_ALL_EXCEPT);
    compute();
    const u32 raised = exceptions_raised();
    std::fesetround(saved);
    return raised;
}

// The operation done by the host's own unit, in the simulated unit's rounding mode, with the
// exceptions that it raised.
template <class Float>
Float host_result(unsigned function, Float a, Float b, u32 rounding, u32& exceptions)
{
    volatile Float x = a, y = b, result = 0;
    exceptions = on_host(rounding, [&] {
        switch (function) {
        case fp_function::add:
            result = x + y;
            break;
        case fp_function::sub:
            result = x - y;
            break;
        case fp_function::mul:
            result = x * y;
            break;
        case fp_function::div:
            result = x / y;
            break;
        default:
            result = std::sqrt(x);
            break;
        }
    });
    return result;
}

} // namespace

template <class Float>
void Cpu::fp_arithmetic(Instruction i)
{
    const unsigned function = i.function();
    const bool flush = fcsr_ & fcsr::flush_to_zero;
    Float a = fp_read<Float>(i.rd());
    Float b = fp_read<Float>(i.rt());
    const unsigned destination = i.shift();

    if (function == fp_function::mov || function == fp_function::abs ||
        function == fp_function::neg) {
        Float value = function == fp_function::abs   ? std::copysign(a, Float(1))
                      : function == fp_function::neg ? -a
                                                     : a;
        if (!fp_stopped_by(0))
            fp_write(destination, value);
        return;
    }

    const bool unary = function == fp_function::sqrt;
    if (std::isnan(a) || (!unary && std::isnan(b))) {
        const bool signalling = is_signalling(a) || (!unary && is_signalling(b));
        if (!fp_stopped_by(signalling ? fp_exception::invalid : 0))
            fp_write(destination, default_nan<Float>());
        return;
    }
    for (Float* operand : {&a, &b}) {
        if (!is_tiny(*operand))
            continue;
        if (!flush)
            return void(fp_stopped_by(fp_exception::unimplemented));
        *operand = std::copysign(Float(0), *operand);
    }

    u32 exceptions = 0;
    Float value = host_result(function, a, b, fcsr_ & fcsr::rounding, exceptions);
    if (is_tiny(value) || (exceptions & fp_exception::underflow)) {
        if (!flush)
            return void(fp_stopped_by(fp_exception::unimplemented));
        value = std::copysign(Float(0), value);
        exceptions |= fp_exception::underflow | fp_exception::inexact;
    }
    if (std::isnan(value))
        value = default_nan<Float>();
    if (!fp_stopped_by(exceptions))
        fp_write(destination, value);
}

// To a word, rounding in the given mode; what does not fit is left to software.
template <class Float>
void Cpu::fp_to_word(Instruction i, u32 rounding)
{
    Float value = fp_read<Float>(i.rd());
    if (is_tiny(value) && !(fcsr_ & fcsr::flush_to_zero))
        return void(fp_stopped_by(fp_exception::unimplemented));
    if (is_tiny(value))
        value = 0;

    if (!std::isfinite(value))
        return void(fp_stopped_by(fp_exception::unimplemented));
    volatile double x = value, rounded = 0;
    on_host(rounding, [&] { rounded = std::nearbyint(x); });
    if (rounded < double(std::numeric_limits<s32>::min()) ||
        rounded > double(std::numeric_limits<s32>::max()))
        return void(fp_stopped_by(fp_exception::unimplemented));
    if (!fp_stopped_by(rounded == x ? 0 : fp_exception::inexact))
        f_[i.shift()] = u32(s32(rounded));
}

// From one format to a floating one.
template <class From, class To>
void Cpu::fp_convert(Instruction i)
{
    From value = fp_read<From>(i.rd());
    const bool flush = fcsr_ & fcsr::flush_to_zero;
    if constexpr (!std::is_integral_v<From>) {
        if (std::isnan(value)) {
            if (!fp_stopped_by(is_signalling(value) ? fp_exception::invalid : 0))
                fp_write(i.shift(), default_nan<To>());
            return;
        }
        if (is_tiny(value) && !flush)
            return void(fp_stopped_by(fp_exception::unimplemented));
        if (is_tiny(value))
            value = std::copysign(From(0), value);
    }

    volatile From x = value;
    volatile To result = 0;
    u32 exceptions = on_host(fcsr_ & fcsr::rounding, [&] { result = To(x); });
    To converted = result;
    if (is_tiny(converted) || (exceptions & fp_exception::underflow)) {
        if (!flush)
            return void(fp_stopped_by(fp_exception::unimplemented));
        converted = std::copysign(To(0), converted);
        exceptions |= fp_exception::underflow | fp_exception::inexact;
    }
    if (!fp_stopped_by(exceptions))
        fp_write(i.shift(), converted);
}

template <class Float>
void Cpu::fp_compare(Instruction i)
{
    const unsigned condition = i.function() - fp_function::first_compare;
    const Float a = fp_read<Float>(i.rd());
    const Float b = fp_read<Float>(i.rt());
    const bool unordered = std::isnan(a) || std::isnan(b);
    const bool signals = unordered && ((condition & compare_bit::signalling) || is_signalling(a) ||
                                       is_signalling(b));
    const bool holds = (condition & compare_bit::unordered && unordered) ||
                       (condition & compare_bit::equal && a == b) ||
                       (condition & compare_bit::less && a < b);
    if (!fp_stopped_by(signals ? fp_exception::invalid : 0))
        assign_bits(fcsr_, fcsr::condition, holds);
}

template <class Float>
void Cpu::fp_operate(Instruction i)
{
    using namespace fp_function;
    constexpr bool is_double = std::is_same_v<Float, double>;
    const unsigned function = i.function();
    const u32 rounding = fcsr_ & fcsr::rounding;
    if (function <= sqrt || (function >= abs && function <= neg))
        return fp_arithmetic<Float>(i);
    if (function >= first_compare)
        return fp_compare<Float>(i);
    switch (function) {
    case round_w:
        return fp_to_word<Float>(i, 0);
    case trunc_w:
        return fp_to_word<Float>(i, 1);
    case ceil_w:
        return fp_to_word<Float>(i, 2);
    case floor_w:
        return fp_to_word<Float>(i, 3);
    case cvt_w:
        return fp_to_word<Float>(i, rounding);
    case cvt_s:
        if (is_double)
            return fp_convert<Float, float>(i);
        break;
    case cvt_d:
        if (!is_double)
            return fp_convert<Float, double>(i);
        break;
    }
    fp_stopped_by(fp_exception::unimplemented);
}

void Cpu::write_fcsr(u32 value)
{
    fcsr_ = value & fcsr::writable;
    const u32 cause = fcsr_ >> fcsr::cause_shift & 0x3f;
    const u32 enabled = fcsr_ >> fcsr::enables_shift & fp_exception::flagged;
    if (cause & (enabled | fp_exception::unimplemented))
        raise(ExceptionCode::floating_point);
}

bool Cpu::fp_condition(unsigned code) const
{
    constexpr unsigned first_of_the_others = 25;
    return fcsr_ & (code == 0 ? fcsr::condition : 1U << (first_of_the_others + code - 1));
}

void Cpu::execute_cop1(Instruction i)
{
    u32& t = r[i.rt()];
    switch (i.rs()) {
    case fp_move::mfc1:
        t = f_[i.rd()];
        return;
    case fp_move::mtc1:
        f_[i.rd()] = t;
        return;
    case fp_move::cfc1:
        t = i.rd() == fcsr_number ? fcsr_ : i.rd() == 0 ? options_.prid : 0;
        return;
    case fp_move::ctc1:
        if (i.rd() == fcsr_number)
            write_fcsr(t);
        return;
    case fp_move::branch: {
        const bool taken = fp_condition(i.rt() >> 2) == bool(i.rt() & true_bit);
        return i.rt() & likely_bit ? branch_likely(i, taken) : branch(i, taken);
    }
    case fp_format::single:
        return fp_operate<float>(i);
    case fp_format::double_:
        return fp_operate<double>(i);
    case fp_format::word:
        if (i.function() == fp_function::cvt_s)
            return fp_convert<s32, float>(i);
        if (i.function() == fp_function::cvt_d)
            return fp_convert<s32, double>(i);
        break;
    }
    fp_stopped_by(fp_exception::unimplemented);
}

[[gnu::noinline]] void Cpu::execute_fp(Instruction i)
{
    constexpr u32 pair_alignment = 2 * word_size;
    if (!options_.has_fpu() || !(cp0_[cp0::status] & status::cp1_usable))
        return raise(ExceptionCode::coprocessor_unusable, 1);

    const u32 address = address_of(i);
    const unsigned pair = i.rt() & ~1U;
    u32 low, high;
    switch (i.op()) {
    case Op::cop1:
        return execute_cop1(i);
    case Op::lwc1:
        if (read_slowly(address, word_size, low))
            f_[i.rt()] = low;
        return;
    case Op::swc1:
        write_slowly(address, word_size, f_[i.rt()]);
        return;
    case Op::ldc1:
        if (address % pair_alignment)
            return raise_memory_fault(address, Access::load, Outcome::forbidden);
        if (read_slowly(address, word_size, low) &&
            read_slowly(address + word_size, word_size, high)) {
            f_[pair] = low;
            f_[pair + 1] = high;
        }
        return;
    case Op::sdc1:
        if (address % pair_alignment)
            return raise_memory_fault(address, Access::store, Outcome::forbidden);
        if (write_slowly(address, word_size, f_[pair]))
            write_slowly(address + word_size, word_size, f_[pair + 1]);
        return;
    default:
        return;
    }
}

} // namespace sim
