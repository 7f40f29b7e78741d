// The time of day read while a tick waits for the timer's bottom half, and again once the tick is
// in: the clock must not go back, whatever length the tick has. The test sets the length.

#include "core/bottom_half.h"
#include "core/clock.h"
#include "core/module.h"
#include "core/scheduler.h"
#include "core/timer.h"
#include "cpu_board/clock.h"
#include "support/check.h"

namespace {

// A slot that nobody else uses.
constexpr bottom_half reading_slot{20};
constexpr int rounds = 5;

time_value before_tick, after_tick;
bool tick_read;
timer_entry read_after_tick;

s64 microseconds_of(const time_value& time)
{
    return s64{time.seconds} * MICROSECONDS_PER_SECOND + time.microseconds;
}

// Bottom halves wait for this one, the timer's among them.
void read_with_a_tick_pending()
{
    for (u32 start = jiffies; jiffies == start;) {
    }
    do_gettimeofday(before_tick);
    // The timer's bottom half runs its timers after it has applied the ticks.
    read_after_tick.expires = jiffies;
    add_timer(read_after_tick);
}

} // namespace

int init_module()
{
    read_after_tick.function = [](void*) {
        do_gettimeofday(after_tick);
        tick_read = true;
    };
    bh_install(reading_slot, read_with_a_tick_pending);
    for (int round = 0; round < rounds; ++round) {
        tick_read = false;
        bh_raise(reading_slot);
        while (!tick_read)
            sleep_ticks(1);
        CHECK(microseconds_of(after_tick) >= microseconds_of(before_tick),
              "round %d: %d.%06d, then %d.%06d", round, before_tick.seconds,
              before_tick.microseconds, after_tick.seconds, after_tick.microseconds);
    }
    return 0;
}

void cleanup_module()
{
    bh_install(reading_slot, nullptr);
}
