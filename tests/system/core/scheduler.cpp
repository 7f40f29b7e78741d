// Who gets the processor, and the calls that have a say in it.
// @skip gxemul its ticks follow the host's clock

#include "support/tasks.h"

// Both children are spawned while the parent is still an ordinary task. Over 1600 ms their ticks
// add up to about 160, split roughly two to one.
TEST_CASE(spinners_share_by_priority)
{
    pid_t normal = spawn(spin_for_ever);
    pid_t modest = spawn(spin_for_ever);
    REQUIRE_EQ(sys::setpriority(PRIO_PROCESS, modest, 10), 0);
    // A real-time parent gets the processor as soon as its sleep ends, so the spinners cannot hold
    // it up and gather more ticks.
    REQUIRE_EQ(set_policy(SCHED_FIFO, 1), 0);
    sleep_ms(1600);
    CHECK_RANGE(kill_and_reap(normal), 95, 118);
    CHECK_RANGE(kill_and_reap(modest), 43, 66);
}

TEST_CASE(real_time_tasks_rotate_only_under_round_robin_and_starve_the_rest)
{
    // Priority 50 outranks the children's 5, or the parent would not get the processor back from
    // two real-time spinners.
    REQUIRE_EQ(set_policy(SCHED_FIFO, 50), 0);
    for (int policy : {SCHED_RR, SCHED_FIFO}) {
        pid_t normal = spawn(spin_for_ever);
        pid_t first = spawn(spin_for_ever);
        pid_t second = spawn(spin_for_ever);
        // A child inherits the parent's real-time policy, so this one has to be made ordinary
        // again before it can be starved.
        set_policy(SCHED_NORMAL, 0, normal);
        set_policy(policy, 5, second);
        set_policy(policy, 5, first); // and so to the front of the queue
        sleep_ms(600);

        // All three are killed before any is reaped, because the parent sleeps while it reaps and
        // a surviving spinner would gather ticks meanwhile.
        for (pid_t child : {normal, first, second})
            sys::kill(child, SIGKILL);
        long first_ticks = kill_and_reap(first);
        long second_ticks = kill_and_reap(second);
        CHECK_EQ(kill_and_reap(normal), 0);
        CHECK_RANGE(first_ticks + second_ticks, 60, 62);
        // An even share under SCHED_RR would be 30 of the 60 ticks. Under SCHED_FIFO the first
        // never gives way, so the second gets none.
        CHECK_RANGE(second_ticks, policy == SCHED_RR ? 18 : 0, policy == SCHED_RR ? 42 : 0);
    }
}

TEST_CASE(real_time_tasks_that_yield_take_turns)
{
    journal turns;
    REQUIRE_EQ(set_policy(SCHED_FIFO, 5), 0);
    auto take_turns = [&](char name) {
        for (int round = 0; round < 3; round++) {
            turns.note(name);
            sys::sched_yield();
        }
    };
    // The child inherits SCHED_FIFO at priority 5. As equals, each yield puts the caller behind
    // the other, which gives a, b, a, b and so on.
    pid_t child = spawn([&] { take_turns('b'); });
    take_turns('a');
    wait_for(child);
    CHECK_EQ(turns.marks(), "ababab");
    CHECK_EQ(sys::sched_getscheduler(0), SCHED_FIFO);
}

TEST_CASE(a_heavier_task_runs_as_soon_as_it_is_woken)
{
    journal order;
    pid_t urgent = spawn([&] {
        set_policy(SCHED_FIFO, 1);
        handle_signal(SIGINT, [](int) {});
        sys::pause();
        order.note('u');
    });
    // The child must have its handler set and be asleep in pause before the signal is sent.
    let_others_run();
    sys::kill(urgent, SIGINT);
    // Waking the child has to preempt the parent inside kill. If it waited for the next tick or
    // sleep, the marks would read "pu".
    order.note('p');
    wait_for(urgent);
    CHECK_EQ(order.marks(), "up");
}

TEST_CASE(policies_and_their_priorities_must_agree)
{
    // The order of the rows matters. Policy -1 keeps the current one, so the last two rows are
    // judged against the SCHED_RR set just before: 0 is refused, 7 is taken and read back below.
    constexpr struct {
        int policy, priority, result;
    } rows[] = {{SCHED_NORMAL, 5, -EINVAL},
                {SCHED_FIFO, 0, -EINVAL},
                {SCHED_FIFO, 100, -EINVAL},
                {SCHED_RR, -1, -EINVAL},
                {3, 0, -EINVAL},
                {SCHED_RR, 99, 0},
                {-1, 0, -EINVAL},
                {-1, 7, 0}};
    for (auto [policy, priority, result] : rows)
        CHECK_EQ(set_policy(policy, priority), result, "policy %d, priority %d", policy, priority);

    scheduling_parameters parameters{};
    CHECK_EQ(sys::sched_getscheduler(0), SCHED_RR);
    CHECK_EQ(sys::sched_getparam(sys::getpid(), &parameters), 0);
    CHECK_EQ(parameters.priority, 7);
    CHECK_EQ(sys::sched_setparam(0, nullptr), -EINVAL);
    CHECK_EQ(sys::sched_setparam(0, bad_pointer<scheduling_parameters>()), -EFAULT);
    CHECK_EQ(sys::sched_setparam(no_such_pid, &parameters), -ESRCH);
    CHECK_EQ(sys::sched_getscheduler(-1), -EINVAL);
    CHECK_EQ(sys::sched_get_priority_max(3), -EINVAL);

    time_span interval{};
    CHECK_EQ(sys::sched_rr_get_interval(no_such_pid, &interval), 0);
    CHECK_EQ(interval.nanoseconds, 150'000);
}

TEST_CASE(only_the_privileged_gain_priority_or_touch_others)
{
    // Nice values are clamped to -20..19 and reported as 20 minus the value: -25 becomes -20 and
    // reads as 40, and nice(100) below becomes 19 and reads as 1.
    CHECK_EQ(sys::setpriority(PRIO_PROCESS, 0, -25), 0);
    CHECK_EQ(sys::getpriority(PRIO_PROCESS, 0), 40);
    CHECK_EQ(sys::getpriority(PRIO_USER, 0), 40);
    CHECK_EQ(sys::getpriority(PRIO_PGRP, no_such_pid), -ESRCH);
    CHECK_EQ(sys::getpriority(-1, 0), -EINVAL);

    sys::setuid(ordinary_user);
    CHECK_EQ(sys::nice(-5), -EPERM);
    CHECK_EQ(sys::nice(100), 0);
    CHECK_EQ(sys::getpriority(PRIO_PROCESS, 0), 1);
    CHECK_EQ(sys::setpriority(PRIO_PROCESS, 0, 0), -EACCES);
    CHECK_EQ(sys::setpriority(PRIO_PROCESS, 1, 19), -EPERM);
    CHECK_EQ(set_policy(SCHED_FIFO, 1), -EPERM);
    CHECK_EQ(set_policy(SCHED_NORMAL, 0, 1), -EPERM);
    CHECK_EQ(set_policy(SCHED_NORMAL, 0), 0);
}
