// Sleeping, interval timers, and what the tick charges to a task.
// @seconds 400
// @module core_scenes
// @skip gxemul its ticks follow the host's clock

#include "support/tasks.h"

namespace {

constexpr s32 one_tick_us = 10'000;

// Volatile, since one test spins on it in an empty loop and has to see what the handler wrote.
volatile int signals_caught;

void count_signal(int)
{
    signals_caught = signals_caught + 1;
}

long own_ticks()
{
    process_times used;
    sys::times(&used);
    return used.user + used.system;
}

} // namespace

TEST_CASE(sleeps_end_on_their_tick)
{
    // A span is rounded up to whole ticks, and one is added for the tick already under way: 1 ns
    // gives 1 + 1, and 3 s give 300 + 1. A refused span takes no time.
    constexpr struct {
        time_span span;
        long result, ticks;
    } rows[] = {{{0, 1}, 0, 2},        {{3, 0}, 0, 301},
                {{170, 0}, 0, 17001},  {{0, 1'000'000'000}, -EINVAL, 0},
                {{0, -1}, -EINVAL, 0}, {{-1, 0}, -EINVAL, 0}};
    for (auto [span, result, expected] : rows) {
        // Ends just after a tick, so that the count from here is exact.
        sleep_ms(1);
        long start = ticks();
        CHECK_EQ(sys::nanosleep(&span, nullptr), result);
        CHECK_EQ(ticks() - start, expected, "%d s %d ns", span.seconds, span.nanoseconds);
    }
}

TEST_CASE(an_interrupted_sleep_tells_what_was_left)
{
    handle_signal(SIGALRM, count_signal);
    sleep_ms(1);
    sys::alarm(1);
    time_span span{3, 0}, left{};
    CHECK_EQ(sys::nanosleep(&span, &left), -EINTR);
    // The sleep was set for 301 ticks and the alarm ended it after 100. The 201 left are 2 s and
    // 10 ms.
    CHECK_EQ(left.seconds, 2);
    CHECK_EQ(left.nanoseconds, 10'000'000);
}

// The delay loop is calibrated against the tick, so the count of instructions shows both.
TEST_CASE(a_real_time_task_spins_through_a_short_sleep)
{
    REQUIRE_EQ(set_policy(SCHED_FIFO, 1), 0);
    time_span span{0, 1'500'000};
    unsigned long start = instructions();
    CHECK_EQ(sys::nanosleep(&span, nullptr), 0);
    // At 100 million instructions a second, 1.5 ms are 150,000. Sleeping through even one whole
    // tick would count about 1,000,000.
    CHECK_RANGE(instructions() - start, 147'000, 154'000);
}

TEST_CASE(the_real_timer_repeats_and_is_not_inherited)
{
    CHECK_EQ(sys::alarm(5), 0);
    CHECK_EQ(sys::alarm(5), 5);
    CHECK_EQ(in_child([] { return sys::alarm(0); }), 0);
    sleep_ms(1500);
    // About 3.5 s are left, and a part of a second counts as a whole one.
    CHECK_EQ(sys::alarm(0), 4);

    handle_signal(SIGALRM, count_signal);
    interval_timer setting{.interval = {0, 5 * one_tick_us}, .value = {0, 2 * one_tick_us}};
    long start = ticks();
    sys::setitimer(ITIMER_REAL, &setting, nullptr);
    while (signals_caught < 4)
        sys::pause();
    CHECK_EQ(ticks() - start, 2 + 3 * 5);
}

TEST_CASE(settings_read_back_in_whole_ticks_and_never_wrap)
{
    constexpr s32 most_seconds = 42'949'672;
    // Processor timers get one tick more than the rounded value, and the real one does not: 1 s
    // and 1 microsecond become 102 ticks for ITIMER_PROF and 101 for ITIMER_REAL. Long settings
    // stop at a bound, which is 4,294,967,295 ticks or 42,949,672.95 s for ITIMER_VIRTUAL, and
    // 2,147,483,647 ticks or 21,474,836.47 s for ITIMER_REAL.
    constexpr struct {
        unsigned which;
        time_value given, read;
    } rows[] = {{ITIMER_VIRTUAL, {0, one_tick_us}, {0, 2 * one_tick_us}},
                {ITIMER_PROF, {1, 1}, {1, 2 * one_tick_us}},
                {ITIMER_REAL, {1, 1}, {1, one_tick_us}},
                {ITIMER_VIRTUAL, {most_seconds, 999'999}, {most_seconds, 95 * one_tick_us}},
                {ITIMER_REAL, {INT32_MAX, 0}, {most_seconds / 2, 47 * one_tick_us}}};
    for (auto [which, given, read] : rows) {
        sleep_ms(1);
        interval_timer setting{.value = given}, old{};
        CHECK_EQ(sys::setitimer(which, &setting, nullptr), 0);
        // A null setting disarms the timer and still gives what was left, so the next reading must
        // be zero.
        CHECK_EQ(sys::setitimer(which, nullptr, &old), 0);
        CHECK_EQ(old.value.seconds, read.seconds, "timer %u", which);
        CHECK_EQ(old.value.microseconds, read.microseconds, "timer %u", which);
        CHECK_EQ(sys::getitimer(which, &old), 0);
        CHECK_EQ(in_ticks(old.value), 0);
    }
    interval_timer unused;
    CHECK_EQ(sys::getitimer(3, &unused), -EINVAL);
    CHECK_EQ(sys::setitimer(-1, nullptr, nullptr), -EINVAL);
    CHECK_EQ(sys::getitimer(ITIMER_REAL, nullptr), -EFAULT);
}

TEST_CASE(processor_timers_count_only_while_the_task_runs)
{
    handle_signal(SIGVTALRM, count_signal);
    handle_signal(SIGPROF, count_signal);
    for (unsigned which : {ITIMER_VIRTUAL, ITIMER_PROF}) {
        signals_caught = 0;
        interval_timer setting{.interval = {0, 3 * one_tick_us}, .value = {0, one_tick_us}};
        sys::setitimer(which, &setting, nullptr);
        // This sleep outlasts the first period, but its ticks are not charged to the task, so the
        // timer must not run out in it.
        sleep_ms(100);
        long start = own_ticks();
        while (signals_caught < 2) {
        }
        // The first signal comes after 1 + 1 ticks of the task's own, the second 3 later.
        CHECK_EQ(own_ticks() - start, 2 + 3, "timer %u", which);
        sys::setitimer(which, nullptr, nullptr);
    }
}

TEST_CASE(ticks_that_piled_up_do_not_carry_a_timer_past_its_end)
{
    open_stage();
    // The ticks charged at once may be more than the timer has left, so it has to fire when its
    // count passes zero as well as when it meets it.
    interval_timer setting{.value = {0, one_tick_us}};
    CHECK_EQ(in_child([&] {
                 sys::setitimer(ITIMER_PROF, &setting, nullptr);
                 act_scene("pile_up_ticks");
             }),
             SIGPROF);
}

// The timer is armed again while the wheel is still some ticks behind.
TEST_CASE(the_longest_interval_is_not_taken_for_a_time_gone_by)
{
    open_stage();
    handle_signal(SIGALRM, count_signal);
    // The interval is held at 2,147,483,647 ticks, the farthest that a signed 32-bit difference
    // can still show as ahead. A second signal would mean that it was taken for the past.
    interval_timer setting{.interval = {INT32_MAX, 0}, .value = {0, 2 * one_tick_us}};
    sys::setitimer(ITIMER_REAL, &setting, nullptr);
    act_scene("pile_up_ticks");
    let_others_run();
    CHECK_EQ(signals_caught, 1);
}

TEST_CASE(ticks_that_piled_up_do_not_hide_a_second_over_the_limit)
{
    open_stage();
    CHECK_EQ(in_child([] {
                 resource_limit limit{0, RLIM_INFINITY};
                 sys::setrlimit(RLIMIT_CPU, &limit);
                 // Stops two ticks short of the full second, so that the ticks charged together
                 // carry the count over it.
                 while (own_ticks() < ticks_per_second - 2) {
                 }
                 act_scene("pile_up_ticks");
             }),
             SIGXCPU);
}

TEST_CASE(the_processor_limit_warns_and_then_kills)
{
    pid_t child = spawn([] {
        // A limit counts as passed when the next whole second is complete: 1 s warns at 200 ticks,
        // and 2 s kills at 300. The loop up to 250 ends between the two and must have seen one
        // warning.
        resource_limit limit{1, 2};
        sys::setrlimit(RLIMIT_CPU, &limit);
        handle_signal(SIGXCPU, [](int) {
            CHECK_EQ(own_ticks(), 200);
            count_signal(0);
        });
        while (own_ticks() < 250) {
        }
        CHECK_EQ(signals_caught, 1);
        spin_for_ever();
    });
    int status;
    resource_usage usage;
    sys::wait4(child, &status, 0, &usage);
    CHECK_EQ(status, SIGKILL);
    CHECK_EQ(in_ticks(usage.user_time) + in_ticks(usage.system_time), 300);
}

// A parent in vfork sleeps uninterruptibly, and so makes a load of 1 without using the processor.
TEST_CASE(the_load_average_approaches_the_number_of_busy_tasks)
{
    constexpr long one = 1 << 16;
    system_info before, after;
    sys::sysinfo(&before);
    if (sys::clone(CLONE_VFORK | SIGCHLD, 0) == 0) {
        sleep_ms(120'000);
        sys::exit(0);
    }
    sys::sysinfo(&after);
    CHECK_RANGE(after.uptime - before.uptime, 120, 121);
    // After 120 s the averages over 1, 5 and 15 minutes reach 1 - e^-2, 1 - e^-0.4 and 1 -
    // e^-0.13, or about 86, 33 and 12 percent of a load of 1. This takes a load near zero at the
    // start.
    CHECK_RANGE(after.loads[0], one * 84 / 100, one * 89 / 100);
    CHECK_RANGE(after.loads[1], one * 31 / 100, one * 36 / 100);
    CHECK_RANGE(after.loads[2], one * 11 / 100, one * 14 / 100);
}
