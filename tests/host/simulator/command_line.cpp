// The executable as its user meets it: pipes, a terminal, bad arguments and gdb.
#include "guest.h"

#include <chrono>
#include <netinet/in.h>
#include <pty.h>
#include <sys/wait.h>

namespace {

// Echoes its input, and restarts at a full stop.
constexpr const char* echo = R"(
    poke sb, 0xac000001, 1; lui $t0, 0xac00; li $t2, '.'; print "ready"
    1: lbu $t1, 5($t0); andi $t1, 1; beqz $t1, 1b; nop
    lbu $t1, 0($t0); bne $t1, $t2, 1b; sb $t1, 0($t0)
    lui $t0, 0xbfc0; jr $t0; nop)";

// Runs a command with $sim set to the simulator, and returns its exit code and standard output.
// Input is empty unless the command pipes some in, and errors are left out unless it redirects
// them.
std::pair<int, std::string> shell(const std::string& command)
{
    const Scratch output;
    const int status =
        std::system(("sim=" SIMULATOR "; (" + command + ") </dev/null >" + output.path).c_str());
    return {WEXITSTATUS(status), output.contents()};
}

TEST(command_line, piped_input_arrives_and_its_end_stops_nothing)
{
    const Program program(echo);
    // The store sits in the delay slot of the branch, so the full stop is echoed before the
    // restart ends the run with 0. In piped input \001x is plain data, while on a terminal it
    // quits.
    EXPECT_EQ(shell("printf 'a\\001x.' | $sim " + program.path),
              std::pair(0, std::string("readya\001x.")));
    // Without a full stop the guest goes on polling after the input has ended, so only the time
    // limit stops it, with code 124.
    EXPECT_EQ(shell("printf ab | $sim --seconds 0.1 2>/dev/null " + program.path),
              std::pair(124, std::string("readyab")));
}

TEST(command_line, mistakes_give_one_line)
{
    const Program program("");
    // The first kilobyte of a valid program: it begins like one but is incomplete.
    const Scratch cut_short(program.contents().substr(0, kilobyte));
    const Program too_big(".bss; .space 0x900000; .text");
    for (const std::string& arguments :
         {std::string(), std::string("/"), std::string("/nowhere"), std::string(SIMULATOR),
          cut_short.path, "--ram 8 " + too_big.path, "--ram 7 " + program.path,
          "--seconds x " + program.path, "--disk /nowhere " + program.path,
          "--script / " + program.path, "--profile /nowhere/x " + program.path,
          "--net wire " + program.path, "--net tap:orvek-absent " + program.path,
          "--net peer --net peer --net peer " + program.path,
          "--net peer --capture /nowhere/x " + program.path}) {
        // Errors are joined to the output here so that the message can be counted: exactly one
        // line for each mistake.
        const auto [code, output] = shell("$sim " + arguments + " 2>&1");
        EXPECT_EQ(code, exit_code::usage) << arguments;
        EXPECT_EQ(std::ranges::count(output, '\n'), 1) << output;
    }
}

// Reads a byte at a time so that nothing after the wanted text is consumed. If the other side
// closes first, the read fails and the test shows what was heard.
void read_until(int descriptor, const std::string& wanted)
{
    std::string heard;
    for (char letter; !heard.ends_with(wanted); heard += letter)
        ASSERT_EQ(read(descriptor, &letter, 1), 1) << heard;
}

TEST(command_line, a_terminal_is_raw_until_the_run_ends)
{
    const Program program(echo);
    for (const bool by_signal : {false, true}) {
        int terminal = -1;
        // The child gets the new terminal as its input and output. If the exec fails it must leave
        // at once, or it would go on running the tests as a second process.
        const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (child == 0)
            _exit(execl(SIMULATOR, SIMULATOR, "--seconds", "20", program.path.c_str(), nullptr));
        const Descriptor closer(terminal);

        read_until(terminal, "ready");
        // Sent only after "ready", when the terminal must already be raw: otherwise \003 would
        // interrupt the simulator and not reach the guest. \001 is the escape, so two of them
        // deliver one.
        ASSERT_EQ(write(terminal, "\003\001\001", 3), 3);
        read_until(terminal, "\003\001");
        if (by_signal)
            kill(child, SIGTERM);
        else
            ASSERT_EQ(write(terminal, "\001x", 2), 2);

        int status = 0;
        waitpid(child, &status, 0);
        // This is the raw status: a bare signal number means the simulator died of SIGTERM itself,
        // and 0 that it exited normally after \001x.
        EXPECT_EQ(status, by_signal ? SIGTERM : 0);
        termios settings;
        tcgetattr(terminal, &settings);
        // Line mode must be back in both cases, even when a signal ended the run.
        EXPECT_TRUE(settings.c_lflag & ICANON);
    }
}

// Asks the machine's own stack, through a tap device in a network namespace of its own, for the
// address of 10.9.0.1 until the reply comes, and prints "answered"; then counts until the time
// limit, which the wall clock must reach too. The machine may drop its first replies, until it
// has seen the tap's carrier come up.
TEST(command_line, a_tap_device_leads_to_the_machines_stack)
{
    if (geteuid() != 0 || std::system("unshare -n true 2>/dev/null") != 0)
        GTEST_SKIP() << "skipped: making a network namespace needs root";
    // Each wait for a reply counts down from 1000000 and then jumps back to label 2 to send the
    // request again, so a dropped reply does not hang the guest. A frame that is not the expected
    // answer resumes the same countdown.
    const Program program(R"(
        .set card, 0xad100000; .set status, card + 0x0c; .set inbox, card + 0x1000
        .set outbox, card + 0x1800
        poke sw, card + 8, 1; li $t0, outbox
        .irp word, -1, 0x4f02ffff, 0x01000052, 0x01000608, 0x04060008, 0x4f020100, 0x01000052
            li $t1, \word; sw $t1, 0($t0); addiu $t0, 4
        .endr
        .irp word, 0x0200090a, 0, 0x090a0000, 0x0100
            li $t1, \word; sw $t1, 0($t0); addiu $t0, 4
        .endr
        2: poke sw, card + 0x18, 42; poke sw, card + 0x1c, 1; li $t0, card; li $t6, 1000000
        1: beqz $t6, 2b; addiu $t6, -1
        lw $t1, 0x0c($t0); andi $t1, 1; beqz $t1, 1b; nop
        lhu $t1, 0x100c($t0); lhu $t2, 0x1014($t0); lw $t3, 0x101c($t0)
        li $t4, 2; sw $t4, 0x1c($t0)
        li $t5, 0x0608; bne $t1, $t5, 1b; nop; li $t5, 0x0200; bne $t2, $t5, 1b; nop
        li $t5, 0x0100090a; bne $t3, $t5, 1b; nop
        print "answered"
        1: addiu $t7, 1; b 1b; nop)");
    const auto start = std::chrono::steady_clock::now();
    // With -e, a failed setup command ends the shell before the simulator starts, and the code
    // check then fails.
    const auto [code, output] =
        shell("unshare -n sh -ec 'ip tuntap add dev orvek0 mode tap; ip link set orvek0 up;"
              "ip address add 10.9.0.1/24 dev orvek0; " SIMULATOR " --seconds 2 --net tap:orvek0 " +
              program.path + "' 2>/dev/null");
    EXPECT_EQ(code, exit_code::time_limit);
    EXPECT_EQ(output, "answered");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The port is left at zero in the address, so the system picks an unused one and getsockname tells
// which. The probe is closed on return, which lets the simulator bind the port.
u16 free_port()
{
    const Descriptor probe(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(probe.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

TEST(command_line, gdb_stops_steps_and_changes_the_guest)
{
    // The breakpoint stops before the addition, and one step turns 65 into 66. gdb then sets the
    // register to 88, printed as X, and a byte in memory to 89, which the guest loads through $s7
    // and prints as Y.
    const Program program("lui $t0, 0xac00; li $t1, 65\n"
                          "function here; addiu $t1, 1; sb $t1, 0($t0); lbu $t1, 0($s7);"
                          "sb $t1, 0($t0)");
    const u16 port = free_port();
    // The simulator runs in the background and writes to the same output as gdb. The final wait
    // makes sure its letters are there before the file is read, and the timeout ends it if gdb
    // never lets it finish.
    const std::string output =
        shell(format("timeout 60 $sim --gdb %u %s 2>/dev/null & gdb-multiarch -nx -batch %s "
                     "-ex 'target remote 127.0.0.1:%u' -ex 'break *here' -ex continue -ex stepi "
                     "-ex 'print $t1' -ex 'set $t1 = 88' -ex 'set *(char*)0xa0100000 = 89' "
                     "-ex continue 2>&1; wait",
                     port, program.path.c_str(), program.path.c_str(), port))
            .second;
    for (const char* part : {"$1 = 66", "XY", "exited normally"})
        EXPECT_TRUE(contains(output, part));
}

} // namespace
