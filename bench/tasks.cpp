// Switching between tasks, making them, and timers.
// @module timer_cost

#include "support/cost.h"
#include "support/harness.h"

// Times a byte's round trip through two pipes and the life of a child from fork to wait, each
// after one unmeasured run, and leaves timers to the module timer_cost, whose loading has to
// succeed.
TEST_CASE(pipe_round_trip)
{
    constexpr unsigned rounds = 10000; // enough that what happens once, or now and then, fades
    int there[2], back[2];
    sys::pipe(there);
    sys::pipe(back);
    char byte = 0;
    pid_t echo = spawn([&] {
        // The child drops its copy of the write end, so that the parent's later close brings end
        // of file and ends the loop.
        sys::close(there[1]);
        while (sys::read(there[0], &byte, 1) == 1)
            sys::write(back[1], &byte, 1);
    });
    auto round_trip = [&] {
        sys::write(there[1], &byte, 1);
        sys::read(back[0], &byte, 1);
    };
    round_trip();
    report_cost("a byte there and back over pipes", measure(rounds, round_trip), rounds, 1800);
    sys::close(there[1]);
    wait_for(echo);
}

TEST_CASE(fork_exit_wait)
{
    constexpr unsigned rounds = 200;
    auto life = [] {
        pid_t child = sys::fork();
        if (child == 0)
            sys::exit(0);
        sys::waitpid(child, nullptr, 0);
    };
    life();
    report_cost("fork, exit and wait", measure(rounds, life), rounds, 45000);
}

TEST_CASE(timers)
{
    CHECK_EQ(load_module("timer_cost"), 0);
}
