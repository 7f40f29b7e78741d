/*
 * Builds guest programs from assembly, runs each on a fresh Machine and returns what it stored,
 * printed and logged. The prelude's macros append words to a list in RAM through $s7, and run()
 * reads that list back up to the register's final value. expect_cases joins many fragments into
 * one program and cuts the list apart again at a marker word. Registers, memory and devices
 * therefore carry over from one fragment to the next, and fragments must leave $s5 to $s7 to the
 * macros.
 */
#include "guest.h"

#include <sstream>

namespace {

// Physical address of 0xa0100000, which the prelude loads into $s7 (register 23). That segment is
// uncached, so the words are in RAM without any flush.
constexpr u32 shown_start = megabyte;
constexpr unsigned shown_end_register = 23;
constexpr u32 end_of_case = 0xca5eca5e;

// With noreorder the instruction after a branch is its delay slot. Both vectors record their
// offset in $s5, clear Status, which ends the exception level without an eret, and jump to the
// address try left in $s6; $s5 stays -1 if nothing was raised. The macros use $t7 to $t9, $a0 and
// the labels 7 to 9. print stores a byte before it tests for the terminator, so its text must not
// be empty.
constexpr const char* prelude = R"(
    .set noreorder; .set mips3
    .macro show registers:vararg
        .irp register, \registers
            sw \register, 0($s7); addiu $s7, 4
        .endr
    .endm
    .macro show_cp0 number; mfc0 $t9, $\number; show $t9; .endm
    .macro try; la $s6, 9f; li $s5, -1; .endm
    .macro catch; 9: ; .endm
    .macro ask line
        .pushsection .rodata; 8: .asciz "\line"; .popsection
        la $a0, 8b; ori $0, $0, 0x5102
    .endm
    .macro poke op, address, value; li $t8, \address; li $t9, \value; \op $t9, 0($t8); .endm
    .macro peek op, address; li $t8, \address; \op $t9, 0($t8); show $t9; .endm
    .macro set_cp0 number, value; li $t9, \value; mtc0 $t9, $\number; .endm
    .macro map slot, hi, lo0, lo1
        set_cp0 0, \slot; set_cp0 10, \hi; set_cp0 2, \lo0; set_cp0 3, \lo1; set_cp0 5, 0x1800
        tlbwi
    .endm
    .macro spin count; li $t9, \count / 2; 7: bnez $t9, 7b; addiu $t9, -1; .endm
    .macro print text
        .pushsection .rodata; 8: .asciz "\text"; .popsection
        la $t8, 8b; lui $t7, 0xac00; lbu $t9, 0($t8)
        7: sb $t9, 0($t7); lbu $t9, 1($t8); bnez $t9, 7b; addiu $t8, 1
    .endm
    .macro function name; .type \name, @function; \name: ; .endm

    li $s5, 0; mtc0 $0, $12; jr $s6; nop
    .org 0x180
    li $s5, 0x180; mtc0 $0, $12; jr $s6; nop
    .org 0x1000
    .globl start
start:
    lui $s7, 0xa010
)";

} // namespace

Scratch::Scratch(const std::string& contents) : path(testing::TempDir() + "orvek-XXXXXX")
{
    close(mkstemp(path.data()));
    std::ofstream(path) << contents;
}

std::string Scratch::contents() const
{
    std::ostringstream text;
    // An empty file sets failbit on text here, but str() still returns an empty string.
    text << std::ifstream(path).rdbuf();
    return text.str();
}

Program::Program(const std::string& assembly)
{
    const Scratch source(prelude + assembly + "\n.word 0x42000023\n");
    // Linking .text at 0x80000000 puts the prelude's .org 0 and 0x180 code on the exception
    // vectors.
    const Scratch layout("SECTIONS { .text 0x80000000 : { *(.text) } .rodata : { *(.rodata) }"
                         " /DISCARD/ : { *(.reginfo .MIPS.abiflags) } }");
    const Scratch object;
    const std::string command =
        "clang-22 --target=mipsel-unknown-elf -march=mips2 -mno-abicalls -fno-pic -w -g "
        "-x assembler -c " +
        source.path + " -o " + object.path + " && ld.lld-22 --threads=1 -N -e start -T " +
        layout.path + " " + object.path + " -o " + path;
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("cannot assemble the program");
}

Options test_options(std::vector<std::string> script)
{
    return {.ram_megabytes = 8,
            .time_limit = second,
            .script = std::move(script),
            .guest_commands = true};
}

Result run(const Program& program, const Options& options)
{
    std::ostringstream console;
    std::ostringstream messages;
    Log log(messages);
    Machine machine(options, Image::read(program.path), console, log);
    const int code = machine.run();

    Board& board = machine.board();
    Shown shown;
    const u32 end = board.cpu.r[shown_end_register] & segment::offset;
    for (u32 address = shown_start; address < end; address += sizeof(u32))
        shown.push_back(board.bus.read(address, sizeof(u32)));
    return {code, shown, console.str(), messages.str(), board.clock.now, board.clock.executed()};
}

void expect_cases(const std::vector<Case>& cases, const Options& options)
{
    std::string assembly;
    for (const Case& each : cases)
        assembly += each.assembly + format("\nli $t9, %u; show $t9\n", end_of_case);
    const Result result = run(assembly, options);
    EXPECT_EQ(result.exit_code, 0) << result.log;

    auto next = result.shown.begin();
    for (const Case& each : cases) {
        const auto end = std::find(next, result.shown.end(), end_of_case);
        // Compared before the marker is required, so a program that stopped early still reports
        // its partial list. Without a marker the loop must end, since end + 1 would pass the end
        // of the vector.
        EXPECT_EQ(Shown(next, end), each.shown) << each.assembly;
        ASSERT_NE(end, result.shown.end()) << each.assembly;
        next = end + 1;
    }
}

testing::AssertionResult contains(const std::string& text, const std::string& part)
{
    if (text.find(part) != std::string::npos)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << '"' << part << "\" is not in:\n" << text;
}
