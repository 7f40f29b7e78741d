// Work that is put off: timers, bottom halves and task queues.

#include "core/bottom_half.h"
#include "core/clock.h"
#include "core/delay.h"
#include "core/module.h"
#include "support/kernel_trail.h"

namespace {

// Slots that nobody else uses.
constexpr bottom_half low_slot{20};
constexpr bottom_half high_slot{31};
constexpr unsigned last_static_timer = STATIC_TIMER_COUNT - 1;

// The expiry counts from jiffies at the time of the call, so a negative number of ticks gives a
// timer that is already overdue.
timer_entry timer_in(int ticks, const char* letter)
{
    return {.expires = jiffies + ticks, .data = mark(letter), .function = note_mark};
}

void timers_fire_once_unless_moved_or_deleted()
{
    sleep_ticks(1);
    timer_entry overdue = timer_in(-5, "o"), twice = timer_in(2, "t"), moved = timer_in(1, "m"),
                deleted = timer_in(1, "d");
    // One timer is added twice while still pending. It must fire once all the same, which is why
    // 't' appears a single time below.
    for (timer_entry* timer : {&overdue, &twice, &twice, &moved, &deleted})
        add_timer(*timer);
    // Moves the expiry from one tick to three, so 'm' comes after the 't' of tick two.
    mod_timer(moved, jiffies + 3);
    CHECK(del_timer(deleted));
    sleep_ticks(4);
    CHECK_EQ(events.marks(), "otm");
    // It has fired by now, so there is nothing left to delete.
    CHECK(!del_timer(moved));
}

void a_static_timer_is_disarmed_before_it_runs()
{
    // The entry is filled in before its bit is set, so an armed slot has both its time and its
    // function.
    timer_table[last_static_timer] = {
        .expires = jiffies + 2,
        .fn = [] { events.note(timer_active >> last_static_timer ? '!' : 's'); }};
    {
        // Setting the bit is a read, a change and a write. A timer interrupt that changed the mask
        // in between would have its change overwritten.
        interrupt_guard masked;
        timer_active |= 1U << last_static_timer;
    }
    // The expiry is two ticks away: nothing after the first, 's' after the second, and nothing
    // after the third because the slot is disarmed.
    for (std::string_view expected : {"", "s", ""}) {
        sleep_ticks(1);
        CHECK_EQ(events.marks(), expected);
    }
}

// `schedule` makes one pass over the bottom halves.
void bottom_halves_run_in_order_and_wait_while_disabled()
{
    bh_install(low_slot, [] { events.note('l'); });
    bh_install(high_slot, [] {
        events.note('h');
        bh_raise(low_slot);
    });
    sleep_ticks(1);
    bh_raise(high_slot);
    // Raised last but marked first, because the lower slot goes first in a pass. The high half
    // then raises the low one again, too late for this pass, so there is one 'l' and not two.
    bh_raise(low_slot);
    schedule();
    CHECK_EQ(events.marks(), "lh");

    // The raise made by the high half is still pending here. Disabling nests, so the first enable
    // below brings nothing and the second lets that raise through as 'l'.
    bh_disable(low_slot);
    bh_disable(low_slot);
    for (std::string_view expected : {"", "l"}) {
        bh_enable(low_slot);
        schedule();
        CHECK_EQ(events.marks(), expected);
    }
}

// More than a second's worth of ticks arrive while a bottom half runs.
void time_catches_up_after_a_long_bottom_half()
{
    constexpr s32 busy_ms = 2100;
    // The timer's five ticks run out during this delay, and it must still fire exactly once.
    bh_install(low_slot, [] { delay_milliseconds(busy_ms); });
    timer_entry timer = timer_in(5, "t");
    add_timer(timer);

    time_value before, after;
    get_fast_time(before);
    u32 start = jiffies;
    bh_raise(low_slot);
    sleep_ticks(1);
    sleep_ticks(1);
    get_fast_time(after);

    CHECK_EQ(events.marks(), "t");
    CHECK_RANGE(after.microseconds, 0, MICROSECONDS_PER_SECOND - 1);
    // Elapsed time must match the ticks counted, even where the microseconds have wrapped. From 5
    // s 900000 to 8 s 20000 gives 3000000 + 20000 - 900000 = 2120000 microseconds.
    CHECK_EQ((after.seconds - before.seconds) * MICROSECONDS_PER_SECOND + after.microseconds -
                 before.microseconds,
             (jiffies - start) * MICROSECONDS_PER_TICK);
}

void queued_items_run_once_and_the_newest_first()
{
    task_queue_item first{.routine = note_mark, .data = mark("1")};
    task_queue_item second{.routine = note_mark, .data = mark("2")};
    for (task_queue* queue : {&tq_scheduler, &tq_immediate, &tq_timer}) {
        // Starts the round just after a tick, so that the next one does not drain the timer queue
        // before the check that it is still waiting.
        sleep_ticks(1);
        // The second add of the first item must change nothing while it is queued: the newest runs
        // first, which gives "21" and not "121".
        for (task_queue_item* item : {&first, &second, &first})
            task_queue_add(*item, *queue);
        schedule();
        // The call to schedule drains the scheduler queue alone. The immediate queue needs its
        // bottom half raised, and the timer queue needs a tick.
        if (queue != &tq_scheduler)
            CHECK_EQ(events.marks(), "");
        if (queue == &tq_immediate)
            bh_raise(bottom_half::immediate);
        sleep_ticks(1);
        CHECK_EQ(events.marks(), "21");
    }

    // Both are static because the item is still linked into the queue when the function returns,
    // and because a lambda without captures can name them.
    static constinit task_queue own;
    static constinit task_queue_item again{.routine = [](void*) {
        events.note('a');
        task_queue_add(again, own);
    }};
    task_queue_add(again, own);
    task_queue_run(own);
    CHECK_EQ(events.marks(), "a");
    // A run takes the items queued when it began, so one that queues itself again waits for the
    // next run and does not loop forever.
    CHECK(!own.empty());
}

} // namespace

int init_module()
{
    timers_fire_once_unless_moved_or_deleted();
    a_static_timer_is_disarmed_before_it_runs();
    bottom_halves_run_in_order_and_wait_while_disabled();
    time_catches_up_after_a_long_bottom_half();
    queued_items_run_once_and_the_newest_first();
    return 0;
}
