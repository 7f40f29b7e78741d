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
constexpr unsigned convert_to_single = 32;
constexpr unsigned convert_to_double = 33;
constexpr unsigned convert_to_word = 36;
constexpr unsigned first_comparison = 48;
} // namespace fp_function

// `high` holds the sign and the exponent, and `low` the rest of a double's fraction.
u32 converted_to_word(u32 high, u32 low, u32 exponent_mask)
{
    constexpr u32 sign = 1U << 31;
    if ((high & exponent_mask) != exponent_mask)
        return 0;
    bool minus_infinity = high == (sign | exponent_mask) && low == 0;
    return minus_infinity ? sign : ~sign;
}

bool emulate_conversion(instruction operation, const fp_register_file& registers)
{
    constexpr unsigned single_format = 0, double_format = 1;
    constexpr u32 single_exponent = 0x7f800000, double_exponent = 0x7ff00000;

    u32 result;
    if (operation.fp_format() == single_format) {
        result = converted_to_word(registers.read(operation.fs()), 0, single_exponent);
    } else if (operation.fp_format() == double_format) {
        unsigned pair = align_down(operation.fs(), 2);
        result = converted_to_word(registers.read(pair + 1), registers.read(pair), double_exponent);
    } else {
        return false;
    }
    registers.write(operation.fd(), result);
    return true;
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

bool emulate_fp_operation(instruction operation, const fp_register_file& registers)
{
    using namespace fp_function;
    unsigned function = operation.function();
    if (function == convert_to_word)
        return emulate_conversion(operation, registers);
    return function <= last_arithmetic || function == convert_to_single ||
           function == convert_to_double || function >= first_comparison;
}
