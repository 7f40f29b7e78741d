// The board as a program sees it, from the boot messages on.
// @ram 16
// @expect Detected 16MB RAM.  Will use 16MB RAM.
// @expect Loading R4000 MMU routines.
// @expect 32 TLB entries
// @expect No secondary cache
// @expect (CP0_PAGEMASK = 0x00001800)
// @expect Using VR41XX TLB exception handler
// @expect k/16380k available
// @expect Checking for 'wait' instruction...  unavailable.
// @expect Freeing unused kernel memory:

#include "support/harness.h"

TEST_CASE(the_clock_starts_from_a_fixed_moment)
{
    constexpr long at_boot = -94'504'500;
    CHECK_RANGE(sys::time(nullptr) - at_boot, 0, 5);
}

TEST_CASE(a_tick_lasts_328_periods_of_the_clock_and_counts_as_a_hundredth)
{
    needs_simulator();
    constexpr u64 instructions_per_second = 100'000'000;
    constexpr long expected = 1000 * 328 * instructions_per_second / 32768, slack = 2000;

    sleep_ms(10);
    time_value start, end;
    sys::gettimeofday(&start, nullptr);
    unsigned long first = instructions();
    sleep_ms(9990);
    CHECK_RANGE(instructions() - first, expected - slack, expected + slack);
    sys::gettimeofday(&end, nullptr);
    CHECK_EQ(end.seconds - start.seconds, 10);
    CHECK_EQ(end.microseconds, start.microseconds);
}

TEST_CASE(the_processor_is_described)
{
    for (const char* line : {"cpu model\t\t: NEC Vr41xx V6.0\n", "system type\t\t: Vr41xx-based ",
                             "wait instruction\t: no\n", "extra interrupt vector\t: no\n",
                             "hardware watchpoint\t: yes\n", "VCED exceptions\t\t: not available\n",
                             "VCEI exceptions\t\t: not available\n"})
        CHECK_CONTAINS(file_text("/proc/cpuinfo"), line);
}

TEST_CASE(interrupts_are_counted_by_line)
{
    auto timer_count = [] { return number_after(file_text("/proc/interrupts"), " 3:"); };
    for (const char* line : {" 2:        0 + cascade\n", " + timer\n17:", " + serial\n"})
        CHECK_CONTAINS(file_text("/proc/interrupts"), line);

    long before = timer_count();
    sleep_ms(100);
    CHECK_RANGE(timer_count() - before, 11, 12);
}
