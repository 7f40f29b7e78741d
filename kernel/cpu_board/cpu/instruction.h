// Decoding instructions, and working out what the two kinds that the kernel emulates would do. Pure
// arithmetic: nothing here touches the machine.
#pragma once

#include "lib/types.h"

#include <span>

// clang-format off
enum class opcode : u8 {
    special = 0x00, regimm, j, jal, beq, bne, blez, bgtz,
    cop1 = 0x11,
    beql = 0x14, bnel, blezl, bgtzl,
    ldl = 0x1a, ldr,
    lb = 0x20, lh, lwl, lw, lbu, lhu, lwr, lwu,
    sb = 0x28, sh, swl, sw, sdl, sdr, swr,
    ll = 0x30, lwc1, lld = 0x34, ldc1, ld = 0x37,
    sc = 0x38, swc1, scd = 0x3c, sdc1, sd = 0x3f,
};
// clang-format on

struct instruction {
    u32 word = 0; // which does nothing

    // Within the jump's own 256 MB.
    static constexpr instruction jump_to(u32 target)
    {
        return {static_cast<u32>(opcode::j) << 26 | instruction{target / 4}.jump_index()};
    }

    constexpr u32 field(unsigned first, unsigned bits) const
    {
        return word >> first & ((1U << bits) - 1);
    }

    constexpr opcode major() const { return static_cast<opcode>(field(26, 6)); }
    constexpr unsigned rs() const { return field(21, 5); }
    constexpr unsigned rt() const { return field(16, 5); }
    constexpr unsigned rd() const { return field(11, 5); }
    constexpr unsigned function() const { return field(0, 6); }
    constexpr s32 offset() const { return static_cast<s16>(word); }
    constexpr u32 jump_index() const { return field(0, 26); }

    constexpr unsigned fp_format() const { return field(21, 3); }
    constexpr unsigned fs() const { return field(11, 5); }
    constexpr unsigned fd() const { return field(6, 5); }
};

// Returns where execution goes after the branch at `pc` and its delay slot, and sets the link
// register if it has one. For anything but a branch that is `pc` itself. `regs[0]` must be 0.
u32 emulate_branch(instruction branch, u32 pc, std::span<u32, 32> regs, u32 fp_csr);

// How the emulation reaches the FP registers, which are not in memory.
struct fp_register_file {
    u32 (*read)(unsigned number);
    void (*write)(unsigned number, u32 value);
};

enum class fp_emulation : u8 {
    done,
    stopped, // by an exception that the control word enables, with the destination untouched
    unknown,
};

// Stands in for an operation that the FP unit refused, in the rounding mode of `fp_csr`, and
// records the exceptions it raises there as the unit would. The conversions to a word are carried
// out; the other operations that the unit may refuse are let through with no result.
fp_emulation emulate_fp_operation(instruction operation, const fp_register_file& registers,
                                  u32& fp_csr);
