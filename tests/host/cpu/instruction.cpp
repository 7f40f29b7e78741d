// The emulation of branches and of refused FP operations.
// @source kernel/cpu_board/cpu/instruction.cpp

#include "kernel/cpu_board/cpu/instruction.h"

#include <gtest/gtest.h>

TEST(Branches, GoWhereTheProcessorWould)
{
    constexpr u32 pc = 0x1ffffffc, after = pc + 8, back = pc - 4;
    constexpr u32 condition_0 = 1U << 23, condition_1 = 1U << 25;

    // Register 1 is negative, and registers 2 and 3 are equal and positive.
    const struct {
        const char* name;
        u32 word;
        u32 next;
        unsigned link = 0;
        u32 fp_csr = 0;
    } rows[] = {
        {"jr 2", 0x00400008, 0x1234},
        {"jalr 2, 2", 0x00401009, 0x1234, 2},
        {"j, into the delay slot's region", 0x08000010, 0x20000040},
        {"jal", 0x0c000010, 0x20000040, 31},
        {"bltz 1", 0x0420fffe, back},
        {"bltzl 0", 0x0402fffe, after},
        {"bgez 0", 0x0401fffe, back},
        {"bltzal 2", 0x0450fffe, after, 31},
        {"bgezall 2", 0x0453fffe, back, 31},
        {"beq 2, 3", 0x1043fffe, back},
        {"beql 1, 2", 0x5022fffe, after},
        {"bne 1, 2", 0x1422fffe, back},
        {"bnel 2, 3", 0x5443fffe, after},
        {"blez 0", 0x1800fffe, back},
        {"blezl 2", 0x5840fffe, after},
        {"bgtz 1", 0x1c20fffe, after},
        {"bgtzl 2", 0x5c40fffe, back},
        {"bc1f", 0x4500fffe, after, 0, condition_0},
        {"bc1tl", 0x4503fffe, back, 0, condition_0},
        {"bc1t on condition 1", 0x4505fffe, back, 0, condition_1},
        {"addu", 0x00431021, pc},
        {"tgei", 0x0428fffe, pc},
    };
    for (const auto& row : rows) {
        std::array<u32, 32> regs{0, 0x80000000, 0x1234, 0x1234}, expected = regs;
        if (row.link)
            expected[row.link] = after;
        EXPECT_EQ(emulate_branch({row.word}, pc, regs, row.fp_csr), row.next) << row.name;
        EXPECT_EQ(regs, expected) << row.name;
    }
}

TEST(FpOperations, ConversionsToAWordAreCarriedOut)
{
    static u32 file[32];
    constexpr fp_register_file registers{[](unsigned number) { return file[number]; },
                                         [](unsigned number, u32 value) { file[number] = value; }};
    // $f2 (with $f3) to $f4, the function to be added.
    constexpr u32 from_single = 0x46001100, from_double = 0x46201100;
    constexpr u32 round = 12, truncate = 13, ceil = 14, floor = 15, convert = 36;
    constexpr u32 unchanged = 77, largest = 0x7fffffff, most_negative = 0x80000000;
    // Control words: rounding modes, enables, flush-to-zero; and what the emulation leaves there.
    constexpr u32 up = 2, down = 3, inexact_enabled = 1U << 7, invalid_enabled = 1U << 11;
    constexpr u32 flush = 1U << 24, ordinary_cause = 1U << 13;
    constexpr u32 invalid = 1U << 16 | 1U << 6, inexact = 1U << 12 | 1U << 2;
    constexpr u32 invalid_cause = 1U << 16, inexact_cause = 1U << 12;

    const struct {
        const char* name;
        u32 word, f2, f3;
        u32 csr = 0;
        u32 f4, csr_after = 0;
        fp_emulation outcome = fp_emulation::done;
    } rows[] = {
        {"+inf", from_single | convert, 0x7f800000, 0, 0, largest, invalid},
        {"-inf", from_single | convert, 0xff800000, 0, 0, most_negative, invalid},
        {"NaN", from_single | truncate, 0xff800001, 0, 0, largest, invalid},
        {"3e9", from_single | convert, 0x4f32d05e, 0, 0, largest, invalid},
        {"-3e9", from_single | floor, 0xcf32d05e, 0, 0, largest, invalid},
        {"2^31", from_single | round, 0x4f000000, 0, 0, largest, invalid},
        {"-2^31", from_single | round, 0xcf000000, 0, 0, most_negative},
        {"2^31 - 0.5 to nearest", from_double | round, 0xffe00000, 0x41dfffff, ordinary_cause,
         largest, invalid},
        {"2^31 - 0.5 toward zero", from_double | truncate, 0xffe00000, 0x41dfffff, 0, largest,
         inexact},
        {"-2^31 - 0.5 upward", from_double | convert, 0x100000, 0xc1e00000, up, most_negative,
         up | inexact},
        {"-inf double", from_double | ceil, 0, 0xfff00000, 0, most_negative, invalid},
        {"NaN double", from_double | convert, 1, 0xfff00000, 0, largest, invalid},
        {"1e300", from_double | truncate, 0, 0x7e37e43c, 0, largest, invalid},
        {"2.5 to nearest", from_single | convert, 0x40200000, 0, 0, 2, inexact},
        {"3.5 to nearest", from_single | round, 0x40600000, 0, 0, 4, inexact},
        {"-2.5 downward", from_single | convert, 0xc0200000, 0, down, 0xfffffffd, down | inexact},
        {"2.5 ceil", from_single | ceil, 0x40200000, 0, down, 3, down | inexact},
        {"-2.5 floor", from_single | floor, 0xc0200000, 0, up, 0xfffffffd, up | inexact},
        {"-2.5 truncated", from_single | truncate, 0xc0200000, 0, 0, 0xfffffffe, inexact},
        {"7", from_single | convert, 0x40e00000, 0, inexact_enabled, 7, inexact_enabled},
        {"smallest double ceil", from_double | ceil, 1, 0, 0, 1, inexact},
        {"smallest double flushed", from_double | ceil, 1, 0, flush, 0, flush},
        {"2^-70 floor", from_single | floor, 0x9c800000, 0, 0, 0xffffffff, inexact},
        {"NaN, invalid enabled", from_single | convert, 0x7fbfffff, 0, invalid_enabled, unchanged,
         invalid_enabled | invalid_cause, fp_emulation::stopped},
        {"2.5, inexact enabled", from_single | truncate, 0x40200000, 0, inexact_enabled, unchanged,
         inexact_enabled | inexact_cause, fp_emulation::stopped},
        {"from a word", 0x46801124, 0, 0, 0, unchanged, 0, fp_emulation::unknown},
        {"round.w from a word", 0x4680110c, 0, 0, 0, unchanged, 0, fp_emulation::unknown},
        {"add", 0x46001100, 0, 0, 0, unchanged},
        {"round.l", 0x46001108, 0, 0, 0, unchanged},
        {"compare", 0x46001132, 0, 0, 0, unchanged},
        {"function 16", 0x46001110, 0, 0, 0, unchanged, 0, fp_emulation::unknown},
    };
    for (const auto& row : rows) {
        file[2] = row.f2, file[3] = row.f3, file[4] = unchanged;
        u32 csr = row.csr;
        EXPECT_EQ(emulate_fp_operation({row.word}, registers, csr), row.outcome) << row.name;
        EXPECT_EQ(file[4], row.f4) << row.name;
        EXPECT_EQ(csr, row.csr_after) << row.name;
    }
}
