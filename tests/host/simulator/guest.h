// Small guest programs in assembly, and what happens when they run.
//
// A program starts in kernel mode and hibernates at its end. It has these macros:
//     show REG...        adds the registers to Result::shown
//     show_cp0 N         the same for a system register
//     try ... catch      an exception goes on at `catch` in kernel mode, the vector's offset in $s5
//     ask "LINE"         issues a script line; the answer is in $v0
//     poke OP, ADDR, N   stores N; `peek OP, ADDR` loads and shows
//     map SLOT, HI, LO0, LO1      writes a TLB entry for 4 KB pages
//     spin N             lets about N instructions pass
//     print "TEXT"       writes to the UART
#pragma once

#include "run/machine.h"

#include <gtest/gtest.h>

using namespace sim;

using Shown = std::vector<u32>;

// A file that is removed at the end of the test.
class Scratch {
public:
    explicit Scratch(const std::string& contents = "");
    Scratch(const Scratch&) = delete;
    ~Scratch() { unlink(path.c_str()); }

    std::string contents() const;

    std::string path;
};

struct Program : Scratch {
    explicit Program(const std::string& assembly);
};

struct Result {
    int exit_code;
    Shown shown;
    std::string console;
    std::string log;
    Time now;
    Time executed;
};

// 8 MB, a limit of one second, guest commands allowed.
Options test_options(std::vector<std::string> script = {});

Result run(const Program& program, const Options& options = test_options());

inline Result run(const std::string& assembly, const Options& options = test_options())
{
    return run(Program(assembly), options);
}

// Runs the fragments one after the other as a single program.
struct Case {
    std::string assembly;
    Shown shown;
};
void expect_cases(const std::vector<Case>& cases, const Options& options = test_options());

testing::AssertionResult contains(const std::string& text, const std::string& part);
