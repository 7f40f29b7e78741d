// The FP unit of the other processors: what it computes, what it leaves to the kernel, and how
// its state follows a task. Compiled for the unit, so that the compiler's own FP code runs on it.
// @sim --prid 0x0422 --r4000-context
// @hard-float
// @skip gxemul its processor has no FP unit

#include "abi/elf.h"
#include "abi/ptrace.h"
#include "reference/fp_operations.h"
#include "snippets.h"

#include <bit>

namespace {

constexpr u32 PRID = 0x0422; // an R4000SC, whose unit's implementation register reads the same

// Seeds of register contents, and rounding modes.
constexpr u32 parents = 0x1000, childs = 0x2000, handlers = 0x3000, traced = 0x4000;
constexpr u32 dumping = 0x5000;
constexpr u32 up = 2, down = 3;

namespace fcsr {
constexpr unsigned flags_shift = 2;
constexpr u32 rounding = 3;
constexpr u32 all_flags = 0x1f;
constexpr unsigned enables_shift = 7;
constexpr u32 divide_by_zero_enable = 1U << 10;
constexpr u32 flush_to_zero = 1U << 24;
} // namespace fcsr

u32 read_fcsr()
{
    u32 value;
    asm volatile("cfc1 %0, $31" : "=r"(value));
    return value;
}

void write_fcsr(u32 value)
{
    asm volatile("ctc1 %0, $31" : : "r"(value) : "memory");
}

// Loaded through a volatile, so that the compiler computes nothing ahead in its own rounding.
template <typename Float>
Float operand(const u64& bits)
{
    u64 value = *static_cast<const volatile u64*>(&bits);
    if constexpr (sizeof(Float) == sizeof(u32))
        return std::bit_cast<Float>(static_cast<u32>(value));
    else
        return std::bit_cast<Float>(value);
}

template <typename Float>
u64 bits_of(Float value)
{
    if constexpr (sizeof(Float) == sizeof(u32))
        return std::bit_cast<u32>(value);
    else
        return std::bit_cast<u64>(value);
}

// The conversions to a word that the language has no operator for, each in a stub that converts
// $f2 (and $f3) into $f0: the single forms of round, ceil, floor and convert, then the double ones.
asm(".pushsection .text\n.set push\n.set noreorder\nto_word_stubs:\n"
    ".irp format, 16, 17\n.irp function, 12, 14, 15, 36\n"
    ".word 0x46000000 | \\format << 21 | 2 << 11 | \\function\njr $ra\nnop\n"
    ".endr\n.endr\n.set pop\n.popsection");
extern "C" char to_word_stubs[];

template <bool IsDouble>
u32 to_word(fp_operation operation, u64 bits)
{
    constexpr size_t stub_size = 12, stubs_per_format = 4;
    size_t kind = operation == fp_operation::round   ? 0
                  : operation == fp_operation::ceil  ? 1
                  : operation == fp_operation::floor ? 2
                                                     : 3;
    address_t stub = address_of(to_word_stubs) + (IsDouble * stubs_per_format + kind) * stub_size;
    u32 result;
    asm volatile(".set push\n.set oddspreg\nmtc1 %1, $f2\nmtc1 %2, $f3\njalr %3\nnop\n"
                 "mfc1 %0, $f0\n.set pop"
                 : "=r"(result)
                 : "r"(static_cast<u32>(bits)), "r"(static_cast<u32>(bits >> 32)), "r"(stub)
                 : "$f0", "$f2", "$f3", "$31", "memory");
    return result;
}

template <typename Float>
Float square_root(Float value)
{
    Float result;
    if constexpr (sizeof(Float) == sizeof(double))
        asm volatile("sqrt.d %0, %1" : "=f"(result) : "f"(value));
    else
        asm volatile("sqrt.s %0, %1" : "=f"(result) : "f"(value));
    return result;
}

template <typename Float>
u64 compute(const fp_row& row)
{
    using other = std::conditional_t<sizeof(Float) == sizeof(double), float, double>;
    Float a = operand<Float>(row.a), b = operand<Float>(row.b);
    switch (row.operation) {
    case fp_operation::add:
        return bits_of(a + b);
    case fp_operation::sub:
        return bits_of(a - b);
    case fp_operation::mul:
        return bits_of(a * b);
    case fp_operation::div:
        return bits_of(a / b);
    case fp_operation::sqrt:
        return bits_of(square_root(a));
    case fp_operation::to_single:
    case fp_operation::to_double:
        return bits_of(static_cast<other>(a));
    case fp_operation::from_word:
        return bits_of(static_cast<Float>(operand<s32>(row.a)));
    case fp_operation::truncate:
        return static_cast<u32>(static_cast<s32>(a));
    case fp_operation::less:
        return a < b;
    case fp_operation::less_equal:
        return a <= b;
    case fp_operation::equal:
        return a == b;
    case fp_operation::unordered:
        return __builtin_isunordered(a, b);
    default:
        return to_word<sizeof(Float) == sizeof(double)>(row.operation, row.a);
    }
}

const char* name_of(fp_operation operation)
{
    constexpr const char* names[] = {
        "add",       "sub",       "mul",        "div",     "sqrt",     "to_single",
        "to_double", "from_word", "truncate",   "convert", "round",    "ceil",
        "floor",     "less",      "less_equal", "equal",   "unordered"};
    return names[static_cast<unsigned>(operation)];
}

int occurrences(std::string_view text, std::string_view line)
{
    int count = 0;
    for (size_t at = text.find(line); at != text.npos; at = text.find(line, at + line.size()))
        ++count;
    return count;
}

// Every FP register gets seed + its number.
void fill_fp_registers(u32 seed)
{
    asm volatile(".set push\n.set oddspreg\n"
                 ".irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,"
                 "27,28,29,30,31\n addiu $t0, %0, \\n\n mtc1 $t0, $f\\n\n .endr\n.set pop"
                 :
                 : "r"(seed)
                 : "$8", "memory");
}

unsigned fp_registers_unlike(u32 seed)
{
    unsigned unlike = 0;
    asm volatile(".set push\n.set oddspreg\n"
                 ".irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,"
                 "27,28,29,30,31\n mfc1 $t0, $f\\n\n addiu $t1, %1, \\n\n xor $t0, $t0, $t1\n"
                 " sltu $t0, $0, $t0\n addu %0, %0, $t0\n .endr\n.set pop"
                 : "+r"(unlike)
                 : "r"(seed)
                 : "$8", "$9");
    return unlike;
}

} // namespace

TEST_CASE(operations_give_what_the_build_machine_computes)
{
    clear_kernel_log();
    for (const fp_row& row : FP_ROWS) {
        write_fcsr(static_cast<u32>(row.rounding));
        volatile u64 result = row.is_double ? compute<double>(row) : compute<float>(row);
        u32 after = read_fcsr();
        const char* name = name_of(row.operation);
        char format = row.is_double ? 'd' : 's';
        unsigned mode = static_cast<unsigned>(row.rounding);
        u32 a_high = row.a >> 32, a_low = row.a, b_high = row.b >> 32, b_low = row.b;
        CHECK_EQ(result, row.result, "%s.%c mode %u of %x:%x, %x:%x", name, format, mode, a_high,
                 a_low, b_high, b_low);
        CHECK_EQ(after >> fcsr::flags_shift & fcsr::all_flags, row.flags,
                 "flags of %s.%c mode %u of %x:%x, %x:%x", name, format, mode, a_high, a_low,
                 b_high, b_low);
        CHECK_EQ((after & fcsr::flush_to_zero) != 0, row.flushes,
                 "flush-to-zero after %s.%c of %x:%x", name, format, a_high, a_low);
    }
    write_fcsr(0);
    CHECK_CONTAINS(kernel_log(), "Setting flush to zero for ");
}

// What the unit leaves to the kernel's simulation, which carries out the conversions to a word of
// what gives none, and an enabled exception, which is the program's to handle.
TEST_CASE(refused_operations_are_simulated_or_signalled)
{
    constexpr u32 marker = 0x12345678;
    constexpr u32 plus_infinity = 0x7f800000, minus_infinity = 0xff800000, nan = 0x7fbfffff;
    constexpr u32 too_big = 0x4f32d05e, too_small = 0xcf32d05e; // 3e9 and -3e9
    constexpr u32 largest = 0x7fffffff, most_negative = 0x80000000;
    constexpr u32 invalid = 16, invalid_enable = invalid << fcsr::enables_shift;
    // Each converts the single in $a0 to a word in $f4, which holds the marker in $a1 before.
    snippet convert = SNIPPET("mtc1 $a1, $f4; mtc1 $a0, $f2; cvt.w.s $f4, $f2; mfc1 $v0, $f4");
    snippet truncate = SNIPPET("mtc1 $a1, $f4; mtc1 $a0, $f2; trunc.w.s $f4, $f2; mfc1 $v0, $f4");
    snippet round = SNIPPET("mtc1 $a1, $f4; mtc1 $a0, $f2; round.w.s $f4, $f2; mfc1 $v0, $f4");
    snippet ceil = SNIPPET("mtc1 $a1, $f4; mtc1 $a0, $f2; ceil.w.s $f4, $f2; mfc1 $v0, $f4");
    snippet floor = SNIPPET("mtc1 $a1, $f4; mtc1 $a0, $f2; floor.w.s $f4, $f2; mfc1 $v0, $f4");
    const struct {
        snippet code;
        u32 single;
        u32 word;
    } rows[] = {
        {convert, plus_infinity, largest}, {convert, minus_infinity, most_negative},
        {convert, nan, largest},           {convert, too_big, largest},
        {truncate, nan, largest},          {truncate, plus_infinity, largest},
        {round, too_small, largest},       {ceil, minus_infinity, most_negative},
        {floor, too_big, largest},
    };
    // The kernel's lines come ten to a five-second window, which the case before has used up.
    constexpr int message_window_ms = 5100;
    sleep_ms(message_window_ms);
    clear_kernel_log();
    for (auto [code, single, word] : rows) {
        write_fcsr(0);
        outcome seen = run_snippet(code, single, marker);
        CHECK_EQ(seen.signal, 0, "%x", single);
        CHECK_EQ(seen.result, word, "%x", single);
        CHECK_EQ(read_fcsr() >> fcsr::flags_shift & fcsr::all_flags, invalid, "flags of %x",
                 single);
    }

    // With the invalid operation enabled, the destination keeps its value.
    for (u32 single : {nan, too_big}) {
        write_fcsr(invalid_enable);
        outcome seen = run_snippet(truncate, single, marker);
        write_fcsr(0);
        CHECK_EQ(seen.signal, SIGFPE, "%x", single);
        CHECK_EQ(seen.resume_offset, 12, "%x", single);
        CHECK_EQ(run_snippet(SNIPPET("mfc1 $v0, $f4")).result, marker, "%x", single);
    }
    CHECK_CONTAINS(kernel_log(), "Unimplemented exception for insn 46001124 at 0x");

    // An operation that the kernel does not know either, over and over: its lines and those of the
    // exception share one limit.
    constexpr int tries = 30, lines_per_window = 10;
    sleep_ms(message_window_ms);
    clear_kernel_log();
    for (int i = 0; i < tries; ++i) {
        write_fcsr(fcsr::flush_to_zero);
        outcome unknown = run_snippet(SNIPPET("mtc1 $0, $f2; nop; .word 0x46001111; li $v0, 1"));
        CHECK_EQ(unknown.signal, SIGILL);
        CHECK_EQ(unknown.resume_offset, 12);
    }
    write_fcsr(0);
    int unknown_lines = occurrences(kernel_log(), "FP support: unknown fp op 46001111, ");
    CHECK(unknown_lines > 0);
    CHECK_EQ(unknown_lines + occurrences(kernel_log(), "Unimplemented exception for insn"),
             lines_per_window);

    // Divides $f0 by zero with that exception enabled, also in a branch's delay slot, and leaves
    // the quotient's register as it was.
    const struct {
        snippet code;
        u32 resume_offset;
    } dividing[] = {
        {SNIPPET("mtc1 $a0, $f4; mtc1 $0, $f2; lui $t0, 0x3f80; mtc1 $t0, $f0; ctc1 $a1, $31;"
                 "div.s $f4, $f0, $f2; nop"),
         24},
        {SNIPPET("mtc1 $a0, $f4; mtc1 $0, $f2; lui $t0, 0x3f80; mtc1 $t0, $f0; ctc1 $a1, $31;"
                 "b 1f; div.s $f4, $f0, $f2; nop; 1:"),
         32},
    };
    for (auto [code, resume_offset] : dividing) {
        outcome seen = run_snippet(code, marker, fcsr::divide_by_zero_enable);
        write_fcsr(0);
        CHECK_EQ(seen.signal, SIGFPE);
        CHECK_EQ(seen.resume_offset, resume_offset);
        CHECK_EQ(run_snippet(SNIPPET("mfc1 $v0, $f4")).result, marker);
    }
}

TEST_CASE(an_fp_branch_is_followed_from_a_fault_in_its_delay_slot)
{
    // The misaligned load in the slot is carried out by the kernel, which then takes the branch
    // by the condition in the unit: 0 < $a1.
    snippet load_if_positive = SNIPPET("mtc1 $a1, $f0; mtc1 $0, $f2; c.lt.s $f2, $f0; nop;"
                                       "bc1t 1f; lw $v0, 1($a0); li $v0, 7; 1:");
    alignas(4) static const u8 bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    constexpr u32 one = 0x3f800000, minus_one = 0xbf800000;
    CHECK_EQ(run_snippet(load_if_positive, address_of(bytes), one).result, 0x55443322);
    CHECK_EQ(run_snippet(load_if_positive, address_of(bytes), minus_one).result, 7);
}

TEST_CASE(fp_state_follows_its_task_through_fork_signals_and_switches)
{
    fill_fp_registers(parents);
    write_fcsr(up);
    CHECK_EQ(in_child([] {
                 CHECK_EQ(fp_registers_unlike(parents), 0);
                 CHECK_EQ(read_fcsr() & fcsr::rounding, up);
                 fill_fp_registers(childs);
                 write_fcsr(down);
             }),
             0);
    CHECK_EQ(fp_registers_unlike(parents), 0);

    // The handler sees the interrupted registers in its context, and changes the live ones.
    static volatile unsigned context_unlike, context_owner, context_csr, context_revision;
    catch_with_frame(SIGALRM, [](int, int, user_signal_frame& frame) {
        const user_signal_context& context = frame.context;
        context_unlike = 0;
        for (unsigned number = 0; number < 32; number += 2)
            context_unlike +=
                context.fp_regs[number] != ((u64{parents + number + 1} << 32) | (parents + number));
        context_owner = context.owns_fpu;
        context_csr = context.fp_csr;
        context_revision = context.fp_revision;
        fill_fp_registers(handlers);
        write_fcsr(down);
    });
    sys::kill(sys::getpid(), SIGALRM);
    CHECK_EQ(context_unlike, 0);
    CHECK_EQ(context_owner, 1);
    CHECK_EQ(context_csr & fcsr::rounding, up);
    CHECK_EQ(context_revision, PRID);
    CHECK_EQ(fp_registers_unlike(parents), 0);
    CHECK_EQ(read_fcsr() & fcsr::rounding, up);

    // Two tasks take turns at the unit, handing a byte back and forth through two pipes, and the
    // unit changes hands at each turn.
    constexpr int turns = 50;
    int to_child[2], to_parent[2];
    REQUIRE_EQ(sys::pipe(to_child), 0);
    REQUIRE_EQ(sys::pipe(to_parent), 0);
    simulator("count handle_coprocessor_unusable");
    pid_t other = spawn([&] {
        fill_fp_registers(childs);
        char byte;
        for (int turn = 0; turn < turns && sys::read(to_child[0], &byte, 1) == 1; ++turn) {
            CHECK_EQ(fp_registers_unlike(childs), 0, "turn %d", turn);
            fill_fp_registers(childs);
            sys::write(to_parent[1], &byte, 1);
        }
    });
    char byte = 't';
    for (int turn = 0; turn < turns; ++turn) {
        sys::write(to_child[1], &byte, 1);
        REQUIRE_EQ(sys::read(to_parent[0], &byte, 1), 1);
        CHECK_EQ(fp_registers_unlike(parents), 0, "turn %d", turn);
    }
    CHECK_EQ(wait_for(other), 0);
    CHECK_EQ(simulator("get calls.handle_coprocessor_unusable"), 2 * turns);
    write_fcsr(0);
}

TEST_CASE(a_tracer_reads_the_unit_and_the_registers_of_its_owner)
{
    constexpr unsigned f5 = traced_register::first_fp + 5;
    pid_t child = spawn([] {
        CHECK_EQ(sys::ptrace(PTRACE_TRACEME, 0, 0, 0), 0);
        fill_fp_registers(traced);
        write_fcsr(up);
        sys::kill(sys::getpid(), SIGHUP);
        CHECK_EQ(fp_registers_unlike(traced), 1); // the one the tracer wrote
        CHECK_EQ(read_fcsr(), down);
    });
    REQUIRE_EQ(wait_for(child), wait_status::stopped(SIGHUP));
    u32 word = 0;
    // The control word first, while the unit still holds the child's registers.
    CHECK_EQ(sys::ptrace(PTRACE_PEEKUSER, child, traced_register::fp_csr, &word), 0);
    CHECK_EQ(word, up);
    CHECK_EQ(sys::ptrace(PTRACE_POKEUSER, child, traced_register::fp_csr, down), 0);
    CHECK_EQ(sys::ptrace(PTRACE_PEEKUSER, child, traced_register::fp_revision, &word), 0);
    CHECK_EQ(word, PRID);
    CHECK_EQ(sys::ptrace(PTRACE_PEEKUSER, child, f5, &word), 0);
    CHECK_EQ(word, traced + 5);
    CHECK_EQ(sys::ptrace(PTRACE_POKEUSER, child, f5, 0), 0);
    CHECK_EQ(sys::ptrace(PTRACE_CONT, child, 0, 0), 0);
    CHECK_EQ(wait_for(child), 0);

    // A child that has not used the unit yet starts from what the tracer wrote, the other
    // registers filled with ones.
    child = spawn([] {
        CHECK_EQ(sys::ptrace(PTRACE_TRACEME, 0, 0, 0), 0);
        sys::kill(sys::getpid(), SIGHUP);
        CHECK_EQ(read_fcsr(), down);
        u32 f4;
        asm volatile("mfc1 %0, $f4" : "=r"(f4));
        CHECK_EQ(f4, ~0U);
    });
    REQUIRE_EQ(wait_for(child), wait_status::stopped(SIGHUP));
    CHECK_EQ(sys::ptrace(PTRACE_POKEUSER, child, traced_register::fp_csr, down), 0);
    CHECK_EQ(sys::ptrace(PTRACE_CONT, child, 0, 0), 0);
    CHECK_EQ(wait_for(child), 0);
}

TEST_CASE(a_core_file_holds_the_registers_of_the_unit)
{
    constexpr size_t header_size = 52, notes_before_fp = 3, register_count = 32;
    struct fp_note {
        elf::core_note_header header;
        u32 registers[register_count];
        u32 csr;
    };
    sys::chdir("/tmp");
    resource_limit limit{RLIM_INFINITY, RLIM_INFINITY};
    sys::setrlimit(RLIMIT_CORE, &limit);
    pid_t child = spawn([] {
        fill_fp_registers(dumping);
        write_fcsr(down);
        sys::kill(sys::getpid(), SIGQUIT);
    });
    REQUIRE_EQ(wait_for(child), SIGQUIT | wait_status::dumped_core);

    descriptor core{int(sys::open("core", O_RDONLY))};
    elf::segment notes{};
    REQUIRE_EQ(sys::pread(core, &notes, sizeof notes, header_size), sizeof notes);
    elf::process_status status{};
    size_t offset = notes.offset + sizeof(elf::core_note_header);
    REQUIRE_EQ(sys::pread(core, &status, sizeof status, offset), sizeof status);
    CHECK_EQ(status.has_fp_registers, 1);
    offset = notes.offset + notes_before_fp * sizeof(elf::core_note_header) + sizeof status +
             sizeof(elf::process_info) + elf::task_note_size;
    fp_note fp{};
    REQUIRE_EQ(sys::pread(core, &fp, sizeof fp, offset), sizeof fp);
    CHECK_EQ(fp.header.type, elf::note_type::fp_registers);
    CHECK_EQ(fp.header.data_size, elf::fp_note_size);
    for (unsigned number = 0; number < register_count; ++number)
        CHECK_EQ(fp.registers[number], dumping + number, "register %u", number);
    CHECK_EQ(fp.csr & fcsr::rounding, down);
    CHECK_EQ(notes.file_size,
             offset + sizeof(elf::core_note_header) + elf::fp_note_size - notes.offset);
    sys::unlink("core");
}
