// What a program gets for instructions that the processor refuses, and for misaligned accesses.
// @skip gxemul it executes load-linked, and stops at a misaligned one

#include "abi/sysmips.h"
#include "snippets.h"

namespace {

// Runs instructions that trap, overflow, are refused or touch misaligned addresses, and checks the
// signal they draw, where the program would resume, and what the kernel logs or counts. Most cases
// go through run_snippet, which catches the signal and reports it with the offset of epc from the
// snippet's start. Misaligned loads and stores in user memory are expected to finish without a
// signal, until sysmips turns that off.
constexpr u32 most_positive = 0x7fffffff;
constexpr u32 kernel_base = 0x80000000;

// A running total, so callers compare readings from before and after.
long unaligned_count()
{
    return number_after(file_text("/proc/cpuinfo"), "unaligned accesses\t:");
}

} // namespace

TEST_CASE(refused_instructions_draw_their_signal_and_resume_address)
{
    const struct {
        const char* name;
        snippet code;
        int signal;
        // Offsets count 4 bytes an instruction. In the taken overflow row the branch is at 0, the
        // add in its slot at 4 and label 1 at 12, so 12 means resuming at the target, whereas the
        // break in a slot reports 0, the branch itself.
        u32 resume_offset;
    } rows[] = {
        {"break", SNIPPET("nop; break"), SIGTRAP, 4},
        {"trap", SNIPPET("teq $0, $0"), SIGTRAP, 0},
        {"break in a delay slot", SNIPPET("b 1f; break; nop; 1:"), SIGTRAP, 0},
        {"overflow", SNIPPET("add $v0, $a0, $a0"), SIGFPE, 4},
        {"overflow, branch taken", SNIPPET("b 1f; add $v0, $a0, $a0; nop; 1:"), SIGFPE, 12},
        {"overflow, not taken", SNIPPET("beqz $a0, 1f; add $v0, $a0, $a0; nop; 1:"), SIGFPE, 8},
        {"reserved opcode", SNIPPET(".word 0x70000000"), SIGILL, 4},
        {"load linked", SNIPPET("ll $v0, 8($a0)"), SIGILL, 4},
        {"coprocessor 0", SNIPPET("mfc0 $v0, $12"), SIGILL, 0},
        {"coprocessor 1", SNIPPET("mul.d $f0, $f2, $f4"), SIGILL, 4},
        {"coprocessor 2", SNIPPET(".word 0x48020000"), SIGILL, 0},
    };
    for (const auto& row : rows) {
        // As $a0, 0x7fffffff overflows when added to itself, leaves beqz untaken, and puts the
        // address of ll at 0x7fffffff + 8 = 0x80000007, the one expected in the log.
        outcome seen = run_snippet(row.code, most_positive);
        CHECK_EQ(seen.signal, row.signal, "%s", row.name);
        CHECK_EQ(seen.resume_offset, row.resume_offset, "%s", row.name);
    }
    CHECK_CONTAINS(kernel_log(), "ll: vaddr = 0x80000007, reg = 2\n");
}

TEST_CASE(refused_instructions_draw_sigill_and_their_lines_are_limited)
{
    // More tries than lines, so that the limit shows; all of them must fit in one window, or a
    // second would allow more lines.
    constexpr int tries = 30, lines_per_window = 10;
    constexpr int window_ms = 5000;
    const struct {
        std::string_view line;
        snippet code;
    } rows[] = {
        {"Caught CPU trying to run FP instruction 0x44020000 at EPC=",
         SNIPPET("li $v0, 1; mfc1 $v0, $f0; addiu $v0, 1")},
        {"ll: vaddr = ", SNIPPET("li $v0, 1; ll $v0, 0($sp); addiu $v0, 1")},
    };
    for (const auto& row : rows) {
        const auto lines_in_log = [&] {
            int count = 0;
            for (std::string_view log = kernel_log(); log.find(row.line) != log.npos; ++count)
                log.remove_prefix(log.find(row.line) + row.line.size());
            return count;
        };

        // Earlier cases may have spent some of the current window.
        sleep_ms(window_ms + 100);
        clear_kernel_log();
        for (int i = 0; i < tries; ++i)
            CHECK_EQ(run_snippet(row.code).signal, SIGILL);
        CHECK_EQ(lines_in_log(), lines_per_window, "%.*s", int(row.line.size()), row.line.data());
    }

    sleep_ms(window_ms + 100);
    clear_kernel_log();
    // The branch is at 4 and its target at 16, so the resume address skips the li that would set
    // 7.
    outcome in_slot = run_snippet(SNIPPET("li $v0, 1; b 1f; mfc1 $v0, $f0; li $v0, 7; 1:"));
    CHECK_EQ(in_slot.signal, SIGILL);
    CHECK_EQ(in_slot.resume_offset, 16);
    CHECK_CONTAINS(kernel_log(), rows[0].line);
}

TEST_CASE(a_fault_ends_a_program_that_blocks_or_ignores_its_signal)
{
    const struct {
        snippet code;
        int signal;
    } rows[] = {{SNIPPET("lw $v0, 0($0)"), SIGSEGV}, {SNIPPET("break"), SIGTRAP}};

    for (auto [code, signal] : rows)
        for (bool block : {false, true}) {
            int status = in_child([&] {
                block ? sys::ssetmask(~0U) : set_disposition(signal, SIG_IGN);
                // Called directly because run_snippet would install handlers and undo the SIG_IGN.
                code(0, 0);
            });
            CHECK_EQ(status & wait_status::signal_mask, signal);
        }
}

TEST_CASE(misaligned_accesses_are_carried_out_and_counted)
{
    // Little-endian, so byte 0 is 0x11 and the half word at 1 is 0xb3a2, whose top bit tells lh
    // from lhu.
    constexpr u64 before = 0x8877665544b3a211;
    constexpr u32 stored = 0xdeadbeef;
    const struct {
        const char* name;
        // Rows with a branch have the access in its delay slot. Where the load overwrites the
        // branch's own register, deciding the branch again afterwards would find 0xb3a2 instead of
        // 0 and end with 7.
        snippet code;
        u32 result;
        u64 after = before;
    } rows[] = {
        {"lh", SNIPPET("lh $v0, 1($a0)"), 0xffffb3a2},
        {"lhu", SNIPPET("lhu $v0, 1($a0)"), 0xb3a2},
        {"lw", SNIPPET("lw $v0, 3($a0)"), 0x77665544},
        {"sh", SNIPPET("li $v0, 0; sh $a1, 3($a0)"), 0, 0x887766beefb3a211},
        {"sw", SNIPPET("li $v0, 0; sw $a1, 1($a0)"), 0, 0x887766deadbeef11},
        {"sw of zero", SNIPPET("li $v0, 0; sw $0, 2($a0)"), 0, 0x887700000000a211},
        {"taken", SNIPPET("b 1f; lhu $v0, 1($a0); li $v0, 7; 1:"), 0xb3a2},
        {"not taken", SNIPPET("beqz $a0, 1f; lhu $v0, 1($a0); addiu $v0, 1; 1:"), 0xb3a3},
        {"into the branch's register",
         SNIPPET("li $v0, 0; beqz $v0, 1f; lhu $v0, 1($a0); li $v0, 7; 1:"), 0xb3a2},
        // A value in the zero register's slot would pass for an interrupted system call.
        {"into zero", SNIPPET("li $v0, 512; addiu $v0, 1; lw $0, 1($a0)"), 513},
    };
    for (const auto& row : rows) {
        u64 memory = before;
        long count = unaligned_count();
        outcome seen = run_snippet(row.code, address_of(&memory), stored);
        CHECK_EQ(seen.signal, 0, "%s", row.name);
        CHECK_EQ(seen.result, row.result, "%s", row.name);
        CHECK_EQ(memory, row.after, "%s", row.name);
        CHECK_EQ(unaligned_count(), count + 1, "%s", row.name);
    }
}

TEST_CASE(other_address_errors_draw_signals)
{
    snippet load = SNIPPET("lw $v0, 0($a0)");
    // jr leaves $ra alone, so the handler in run_snippet can still return to the caller.
    snippet jump = SNIPPET("jr $a0; nop");
    // The half word would begin at the last user byte and end in kernel space.
    CHECK_EQ(run_snippet(SNIPPET("sh $0, 0($a0)"), kernel_base - 1).signal, SIGBUS);
    CHECK_EQ(run_snippet(load, kernel_base).signal, SIGBUS);
    CHECK_EQ(run_snippet(load, ~0U).signal, SIGBUS);
    CHECK_EQ(run_snippet(SNIPPET("lb $v0, 0($a0)"), kernel_base).signal, SIGBUS);
    CHECK_EQ(run_snippet(load, address_of(bad_pointer()) + 1).signal, SIGSEGV);

    // Read after the loads, so that only the jumps are measured; a bad jump target must not add to
    // the count.
    long count = unaligned_count();
    CHECK_EQ(run_snippet(jump, address_of(load) + 1).signal, SIGBUS);
    CHECK_EQ(run_snippet(jump, kernel_base).signal, SIGBUS);
    CHECK_EQ(unaligned_count(), count);
}

TEST_CASE(turning_emulation_off_binds_the_program_but_not_the_kernel)
{
    alignas(u32) u8 bytes[8] = {};
    sys::sysmips(SYSMIPS_ADDRESS_ERRORS, 0);
    CHECK_EQ(run_snippet(SNIPPET("lw $v0, 1($a0)"), address_of(bytes)).signal, SIGBUS);

    s32 now = system_call(SYS_time, bytes + 1), stored;
    // A plain load from here would now draw SIGBUS in the program, while the kernel's own store to
    // it still works.
    __builtin_memcpy(&stored, bytes + 1, sizeof stored);
    CHECK_EQ(stored, now);

    CHECK_EQ(system_call(SYS_time, bad_pointer() + 1), -EFAULT);
    CHECK_CONTAINS(kernel_log(), "Forwarding exception at [<");
}
