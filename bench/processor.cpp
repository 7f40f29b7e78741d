// Entering and leaving the kernel, and moving bytes across.
// @builtin user_copies --wrap=_Z19sys_port_permissionjji

#include "support/cost.h"
#include "support/harness.h"

// Puts a price on entering the kernel, refilling the TLB, handling a signal and taking a timer
// tick. Each of these tests passes report_cost a total and the count to divide it by; the last
// test only hands two filled pages to a system call.
constexpr size_t page = 4096;

TEST_CASE(getpid)
{
    constexpr unsigned rounds = 1000;
    report_cost("getpid", measure(rounds, [] { sys::getpid(); }), rounds, 120);
}

TEST_CASE(tlb_refill)
{
    constexpr size_t pairs = 512, pair_size = 2 * page;
    volatile char* memory = map_anonymous(pairs * pair_size, PROT_READ);
    auto touch_all = [&] {
#pragma nounroll
        for (auto* at = memory; at != memory + pairs * pair_size; at += 4 * pair_size)
            for (size_t pair = 0; pair < 4; ++pair)
                static_cast<void>(at[pair * pair_size]);
    };
    // This first pass takes the page faults, which would otherwise be charged to the refills.
    touch_all();

    sleep_ms(1);
    long refills = simulator("get tlb.refills");
    unsigned long cost = measure(10, touch_all);
    report_cost("a TLB refill", cost, simulator("get tlb.refills") - refills, 26);
}

TEST_CASE(signal)
{
    constexpr unsigned rounds = 200;
    handle_signal(SIGHUP, [](int) {});
    auto raise = [self = sys::getpid()] { sys::kill(self, SIGHUP); };
    raise();
    report_cost("a signal to oneself, handled", measure(rounds, raise), rounds, 1200);
}

TEST_CASE(idle_tick)
{
    // A busy loop sees each tick as a gap. Some also end a time slice or a second, or wake a task.
    constexpr unsigned rounds = 100, shortest_tick = 100;
    unsigned long total = 0, least = ~0UL;
    for (unsigned seen = 0, last = instructions(); seen < rounds;) {
        unsigned gap = instructions() - last;
        // Adding the gap makes `last` the reading just taken without a second call, so no
        // instructions go uncounted between two gaps.
        last += gap;
        if (gap > shortest_tick) {
            total += gap;
            least = gap < least ? gap : least;
            ++seen;
        }
    }
    report_cost("a tick with nothing to do", least, 1, 600);
    report_cost("a tick in a busy program, on average", total, rounds);
}

TEST_CASE(copies)
{
    char* memory = map_anonymous(2 * page);
    // Writing both pages gives them memory before the call, so it meets no untouched page.
    memset(memory, 1, 2 * page);
    system_call(SYS_port_permission, memory);
}
