// How instructions are encoded, and the names of the general registers that have a fixed use.
#pragma once

#include "support/types.h"

namespace sim {

namespace reg {
enum : unsigned { zero = 0, v0 = 2, v1, a0, a1, a2, a3, current_task = 28, sp = 29, ra = 31 };
}

// clang-format off
// The major opcodes, followed from 0x40 by the function codes of major opcode 0.
enum class Op : u8 {
    regimm = 0x01, j, jal, beq, bne, blez, bgtz,
    addi = 0x08, addiu, slti, sltiu, andi, ori, xori, lui,
    cop0 = 0x10, cop1, cop2,
    beql = 0x14, bnel, blezl, bgtzl,
    lb = 0x20, lh, lwl, lw, lbu, lhu, lwr,
    sb = 0x28, sh, swl, sw, swr = 0x2e, cache,
    ll = 0x30, lwc1, lwc2, ldc1 = 0x35, ldc2,
    sc = 0x38, swc1, swc2, sdc1 = 0x3d, sdc2, sd,

    special = 0x40,
    sll = 0x40, srl = 0x42, sra, sllv, srlv = 0x46, srav,
    jr = 0x48, jalr, syscall = 0x4c, break_, sync = 0x4f,
    mfhi = 0x50, mthi, mflo, mtlo,
    mult = 0x58, multu, div, divu,
    add = 0x60, addu, sub, subu, and_, or_, xor_, nor,
    slt = 0x6a, sltu,
    tge = 0x70, tgeu, tlt, tltu, teq, tne = 0x76,
};

// The rt field of Op::regimm.
enum class RegimmOp : u8 {
    bltz = 0x00, bgez, bltzl, bgezl,
    tgei = 0x08, tgeiu, tlti, tltiu, teqi, tnei = 0x0e,
    bltzal = 0x10, bgezal, bltzall, bgezall,
};

// The rs field of Op::cop0, followed from 0x40 by the function codes that go with rs 0x10.
enum class SystemOp : u8 {
    mfc0 = 0x00, mtc0 = 0x04, by_function = 0x10,
    functions = 0x40,
    tlbr = 0x41, tlbwi, tlbwr = 0x46, tlbp = 0x48, eret = 0x58,
    wait = 0x60, standby, suspend, hibernate,
};
// clang-format on

constexpr u32 instruction_size = 4;

// `ori $0, $0, N` does nothing on the device; these two ask the simulator.
constexpr u32 ask_instruction_count = 0x34005101;
constexpr u32 ask_script_line = 0x34005102;

struct Instruction {
    u32 word;

    unsigned major() const { return word >> 26; }
    unsigned rs() const { return word >> 21 & 31; }
    unsigned rt() const { return word >> 16 & 31; }
    unsigned rd() const { return word >> 11 & 31; }
    unsigned shift() const { return word >> 6 & 31; }
    unsigned function() const { return word & 63; }
    unsigned coprocessor() const { return major() & 3; }
    u32 immediate() const { return u16(word); }
    u32 signed_immediate() const { return s16(word); }

    u32 branch_target(u32 slot) const { return slot + (signed_immediate() << 2); }
    u32 jump_target(u32 slot) const { return (slot & 0xf0000000) | (word << 2 & 0x0fffffff); }

    Op op() const { return Op(major() ? major() : unsigned(Op::special) + function()); }

    SystemOp system_op() const
    {
        const bool by_function = rs() & unsigned(SystemOp::by_function);
        return SystemOp(by_function ? unsigned(SystemOp::functions) + function() : rs());
    }
};

} // namespace sim
