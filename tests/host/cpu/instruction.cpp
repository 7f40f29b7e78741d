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

TEST(FpOperations, OnlyTheConversionToAWordHasAResult)
{
    static u32 file[32];
    constexpr fp_register_file registers{[](unsigned number) { return file[number]; },
                                         [](unsigned number, u32 value) { file[number] = value; }};
    constexpr u32 from_single = 0x46001124, from_double = 0x46201124; // $f2 to $f4
    constexpr u32 unchanged = 77;

    const struct {
        u32 word, f2, f3, f4;
        bool known = true;
    } rows[] = {
        {from_single, 0x7f800000, 0, 0x7fffffff},
        {from_single, 0xff800000, 0, 0x80000000},
        {from_single, 0xff800001, 0, 0x7fffffff},
        {from_single, 0x7f000000, 0, 0},
        {from_double, 0, 0xfff00000, 0x80000000},
        {from_double, 1, 0xfff00000, 0x7fffffff},
        {from_double, 0, 0x7f800000, 0},
        {0x46801124, 0, 0, unchanged, false}, // from a word
        {0x46001100, 0, 0, unchanged},        // add
        {0x46001132, 0, 0, unchanged},        // compare
        {0x46001110, 0, 0, unchanged, false},
    };
    for (const auto& row : rows) {
        file[2] = row.f2, file[3] = row.f3, file[4] = unchanged;
        EXPECT_EQ(emulate_fp_operation({row.word}, registers), row.known) << std::hex << row.word;
        EXPECT_EQ(file[4], row.f4) << std::hex << row.word << " of " << row.f2;
    }
}
