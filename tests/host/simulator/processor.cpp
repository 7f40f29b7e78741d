// The corners of the instruction set that compiled code seldom visits, and exception entry.
#include "guest.h"

namespace {

// Runs short assembly programs on the simulated processor and compares the words they show with
// those expected. The cases of one list follow on from each other, so registers, mappings and
// control registers set by one serve the next, and their order counts. Exceptions are caught
// between `try` and `catch`; `faults` builds such a case and `cause_of` the Cause value it should
// show.
constexpr u32 all_ones = ~0U;
constexpr u32 most_negative = 0x80000000;
constexpr u32 no_exception = all_ones;

// The code goes to bit 2 and up, the coprocessor number to bit 28 and up: code 11 for coprocessor
// 1 gives 0x1000002c.
constexpr u32 cause_of(ExceptionCode code, unsigned coprocessor = 0)
{
    return u32(code) << 2 | coprocessor << 28;
}

// With $t0 the most negative number and $t1 -1: shows Cause, EPC as an offset, and $v0, set to 7.
Case faults(const std::string& code, u32 cause, u32 epc_offset = 0)
{
    // Label 1 marks the start of `code`, which must not define its own, and EPC is shown relative
    // to it. The 7 in $v0 survives unless the faulting instruction still wrote its target.
    return {"li $t0, 0x80000000; li $t1, -1; li $v0, 7; try; 1: " + code +
                "; catch; show_cp0 13; mfc0 $t2, $14; la $t3, 1b; subu $t2, $t3; show $t2, $v0",
            {cause, epc_offset, 7}};
}

TEST(processor, arithmetic_at_its_limits)
{
    // The first case loads the registers for the rest. A shift by 33 uses the low five bits, so it
    // shifts by 1; -2^31 divided by -1 does not fit, and LO is expected to keep 0x80000000 with
    // remainder 0. With $0 as first operand the assembler emits the bare division, without checks
    // of its own.
    expect_cases({
        {"li $t0, 0x80000000; li $t1, -1; li $t2, 33", {}},
        {"srav $v0, $t0, $t2; srlv $v1, $t0, $t2; show $v0, $v1", {0xc0000000, 0x40000000}},
        {"sltiu $v0, $t0, -1; slti $v1, $t1, -2; show $v0, $v1", {1, 0}},
        {"andi $v0, $t1, 0x8000; xori $v1, $0, 0x8000; show $v0, $v1", {0x8000, 0x8000}},
        {"mult $t0, $t1; mfhi $v0; mflo $v1; show $v0, $v1", {0, most_negative}},
        {"multu $t1, $t1; mfhi $v0; mflo $v1; show $v0, $v1", {all_ones - 1, 1}},
        {"div $0, $t0, $t1; mfhi $v0; mflo $v1; show $v0, $v1", {0, most_negative}},
        {"div $0, $t0, $t2; mfhi $v0; show $v0", {u32(-2)}},
        {"divu $0, $t1, $t2; mflo $v0; show $v0", {all_ones / 33}},
        {"try; li $t3, 0; div $0, $t2, $t3; divu $0, $t2, $t3; catch; show $s5", {no_exception}},
        {"addiu $0, $0, 5; lw $0, 0($t0); show $0", {0}},
    });
}

TEST(processor, delay_slots_run_unless_a_likely_branch_falls_through)
{
    // Each instruction that runs leaves its bit in $v0: 1 for a taken branch, 3 for an ordinary
    // branch not taken, 2 for a likely one not taken, whose slot is skipped.
    const auto path = [](const std::string& branch, u32 expected) {
        return Case{"li $t1, -1; li $v0, 0; " + branch +
                        ", 1f; ori $v0, 1; ori $v0, 2; 1: show $v0",
                    {expected}};
    };
    constexpr u32 slot = 1;
    constexpr u32 fall_through = 2;
    expect_cases({
        path("bltz $t1", slot),
        path("bgez $t1", slot | fall_through),
        path("beql $t1, $t1", slot),
        path("bnel $t1, $t1", fall_through),
        path("blezl $0", slot),
        path("bgtzl $0", fall_through),
        path("bgezl $t1", fall_through),
        path("bltzall $t1", slot),
        {"bltzal $0, 1f; nop; 1: la $v0, 1b; subu $v0, $ra; show $v0", {0}},
    });
}

TEST(processor, exceptions_are_precise)
{
    using enum ExceptionCode;
    // Offsets tell which instruction faulted: three traps do not hold, so the fourth does, at 12.
    // In a delay slot EPC names the branch, offset 0, and Cause has the delay-slot bit. A jump to
    // a misaligned address faults at the target itself. In the last case Status already has the
    // exception level set, so EPC keeps its 44.
    expect_cases({
        faults("add $v0, $t0, $t1", cause_of(overflow)),
        faults("addi $v0, $t0, -1", cause_of(overflow)),
        faults("sub $v0, $0, $t0", cause_of(overflow)),
        faults("lw $v1, 0($t0); lw $v0, 2($t0)", cause_of(address_load), 4),
        faults("sh $v0, 1($t0)", cause_of(address_store)),
        faults("sd $v0, 4($t0)", cause_of(address_store)),
        faults("ll $v0, 0($t0)", cause_of(reserved_instruction)),
        faults("sc $v0, 0($t0)", cause_of(reserved_instruction)),
        faults("daddu $v0, $0, $0", cause_of(reserved_instruction)),
        faults("mfc1 $v0, $f0", cause_of(coprocessor_unusable, 1)),
        faults("lwc2 $0, 0($t0)", cause_of(coprocessor_unusable, 2)),
        faults("tge $t1, $0; tltu $t1, $0; tnei $t1, -1; tgeiu $t1, 5", cause_of(trap), 12),
        faults("beqz $0, 9f; syscall", cause::delay_slot | cause_of(syscall)),
        faults("bnez $0, 9f; break", cause::delay_slot | cause_of(breakpoint)),
        faults("bnezl $0, 9f; nop; break", cause_of(breakpoint), 8),
        faults("la $t2, 1b + 2; jr $t2; nop", cause_of(address_load), 2),
        {"set_cp0 14, 44; set_cp0 12, 2; try; break; catch; show_cp0 14", {44}},
    });
}

TEST(processor, the_fp_unit_is_there_for_other_processors_while_it_is_usable)
{
    using enum ExceptionCode;
    constexpr u32 r4000 = 0x0422;
    constexpr u32 one_and_a_half = 0x3fc00000, product = 0x40580000; // times 2.25
    constexpr u32 divide_by_zero_enabled = 0x400, divide_by_zero_cause = 0x8000;
    constexpr u32 unimplemented_cause = 0x20000, flush_to_zero = 0x01000000;
    // Coprocessors 0 and 1 usable (which the vector of `try` takes back), 1.5 in $f0 and 2.25 in
    // $f2.
    const std::string operands = ".set hardfloat; set_cp0 12, 0x30000000; li $t0, 0x3fc00000;"
                                 "mtc1 $t0, $f0; li $t0, 0x40100000; mtc1 $t0, $f2;";
    // The smallest single in $f12, 9 in $f14.
    const std::string denormal = "li $t0, 1; mtc1 $t0, $f12; li $v0, 9; mtc1 $v0, $f14;";
    Options other = test_options();
    other.cpu.prid = r4000;
    // Control register 31 carries over between cases, so the division clears it for the next. A
    // trapped operation leaves its target at 9; with flush to zero the smallest single counts as
    // 0, and 1.5 comes out without a cause bit.
    expect_cases(
        {
            faults(".set hardfloat; mfc1 $v0, $f0", cause_of(coprocessor_unusable, 1)),
            {operands + "mul.s $f4, $f0, $f2; trunc.w.s $f6, $f4; mfc1 $v0, $f4; mfc1 $v1, $f6;"
                        "cfc1 $t1, $0; show $v0, $v1, $t1",
             {product, 3, r4000}},
            {operands + "li $t0, 0x400; ctc1 $t0, $31; mtc1 $0, $f8; li $v0, 9; mtc1 $v0, $f10;"
                        "try; div.s $f10, $f0, $f8; catch; mfc0 $v0, $13; set_cp0 12, 0x30000000;"
                        "mfc1 $v1, $f10;"
                        "cfc1 $t1, $31; ctc1 $0, $31; show $v0, $v1, $t1",
             {cause_of(floating_point), 9, divide_by_zero_enabled | divide_by_zero_cause}},
            {operands + denormal +
                 "try; add.s $f14, $f12, $f0; catch; set_cp0 12, 0x30000000;"
                 "mfc1 $v0, $f14;"
                 "cfc1 $v1, $31; show $v0, $v1",
             {9, unimplemented_cause}},
            {operands + denormal +
                 "li $t0, 0x01000000; ctc1 $t0, $31; add.s $f14, $f12, $f0;"
                 "mfc1 $v0, $f14; cfc1 $v1, $31; show $v0, $v1",
             {one_and_a_half, flush_to_zero}},
        },
        other);
    // Without the unit, usable or not.
    expect_cases({{".set hardfloat; set_cp0 12, 0x30000000; try; mfc1 $v0, $f0; catch;"
                   "show_cp0 13",
                   {cause_of(coprocessor_unusable, 1)}}});
}

TEST(processor, user_mode_is_confined)
{
    // The image is mapped for the user at address 0; the kernel's shortcut to it must not serve.
    const auto as_user = [](const std::string& code, ExceptionCode expected) {
        // Status 0x12 is user mode with the exception level still set, so the code stays in the
        // kernel until `eret` drops that level and jumps to EPC, the user address of label 1. Code
        // that runs through ends at the `syscall`, so an expected `syscall` means that nothing
        // before it faulted.
        return Case{"lui $t0, 0x8000; lw $v0, 0($t0); la $t1, 1f; subu $t1, $t0; mtc0 $t1, $14;"
                    "set_cp0 12, 0x12; try; eret; 1: " +
                        code + "; syscall; catch; show_cp0 13",
                    {cause_of(expected)}};
    };
    using enum ExceptionCode;
    expect_cases({
        {"map 0, 0, 0x01e, 0x11e", {}},
        as_user("lw $v0, 0($0)", syscall),
        as_user("lw $v0, 0($t0)", address_load),
        as_user("jr $t0; nop", address_load),
        as_user("mtc0 $0, $12", coprocessor_unusable),
        as_user("cache 1, 0($0)", coprocessor_unusable),
        as_user("sd $0, 8($0)", reserved_instruction),
    });
}

TEST(processor, an_interrupt_in_a_delay_slot_restarts_the_branch)
{
    const Program program(R"(
        set_cp0 12, 0x8001; try
        1: b 1b; nop
        catch; mfc0 $t0, $13; srl $t0, 31; mfc0 $t1, $14; la $t2, 1b; subu $t1, $t2; show $t0, $t1)");
    // The loop is a branch and a `nop`, and the two times are to land on one each. Either way EPC
    // must name the branch; the delay-slot bit tells them apart. The set leaves open which run
    // hits which, but the test fails if both hit the same instruction.
    const Shown first = run(program, test_options({"at 1us irq 7 on"})).shown;
    const Shown next = run(program, test_options({"at 1.01us irq 7 on"})).shown;
    EXPECT_EQ((std::set{first, next}), (std::set{Shown{0, 0}, Shown{1, 0}}));
}

TEST(processor, the_guest_can_read_the_exact_instruction_count)
{
    // This `ori` to $0 changes no register by itself, but the simulator answers it with the count
    // in $v0. From one reading to the next run `move`, two `nop` and the second `ori`, hence 4.
    EXPECT_EQ(run("ori $0, $0, 0x5101; move $t0, $v0; nop; nop; ori $0, $0, 0x5101;"
                  "subu $v0, $t0; show $v0, $v1")
                  .shown,
              (Shown{4, 0}));
}

} // namespace
