// Starting a program.
// @helper do_nothing

#include "support/cost.h"
#include "support/harness.h"

// Runs a program 50 times through to its exit, after one uncounted run that takes the first-time
// costs.
TEST_CASE(fork_exec_exit_and_wait)
{
    constexpr unsigned rounds = 50;
    auto run = [] { CHECK_EQ(run_program({"/bin/do_nothing"}), 0); };
    run();
    report_cost("fork, exec, exit and wait", measure(rounds, run), rounds, 100'000);
}
