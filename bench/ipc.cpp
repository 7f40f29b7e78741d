// Two processes that take turns through System V IPC.

#include "runtime/ipc.h"
#include "support/cost.h"
#include "support/harness.h"

namespace {

// A spawned echo process and the test hand a turn back and forth, and the cost of a full round
// trip is reported. The protocol is the same for semaphores and message queues: each test supplies
// its own way to pass a turn to a side and to await it.
constexpr unsigned rounds = 1000;

// `pass(side)` gives the turn to a side, and `await(side)` waits until that side has it.
void report_round_trip(const char* name, auto pass, auto await)
{
    constexpr u16 here = 0, there = 1;
    pid_t echo = spawn([&] {
        // A failed wait ends the echo; otherwise it runs until it is killed after the measurement.
        while (await(there) >= 0)
            pass(here);
    });
    auto round_trip = [&] {
        pass(there);
        REQUIRE(await(here) >= 0);
    };
    // One uncounted trip gets the echo process started and waiting.
    round_trip();
    report_cost(name, measure(rounds, round_trip), rounds);
    sys::kill(echo, SIGKILL);
    wait_for(echo);
}

} // namespace

TEST_CASE(semaphores)
{
    // One semaphore for each side: adding 1 passes the turn, and taking 1 sleeps until there is
    // one to take.
    int set = sys::semget(IPC_PRIVATE, 2, 0600);
    report_round_trip(
        "a token there and back over semaphores",
        [&](u16 side) { return sys::semop(set, {{side, 1}}); },
        [&](u16 side) { return sys::semop(set, {{side, -1}}); });
}

TEST_CASE(messages)
{
    struct {
        s32 type;
        char text[1];
    } message{};
    const int queues[] = {int(sys::msgget(IPC_PRIVATE, 0600)), int(sys::msgget(IPC_PRIVATE, 0600))};
    message.type = 1;
    // The size passed is that of the text alone, 1 byte, since the type is not counted in a
    // message's length.
    report_round_trip(
        "a byte there and back over message queues",
        [&](u16 side) { return sys::msgsnd(queues[side], &message, sizeof message.text); },
        [&](u16 side) { return sys::msgrcv(queues[side], &message, sizeof message.text); });
}
