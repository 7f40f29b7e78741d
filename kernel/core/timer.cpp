// Dynamic and static timers, and sleeping for a time.
//
// Timers may be armed and disarmed in any context. A timer is disarmed before its function runs,
// so the function may arm it again or free it.

#include "core/timer.h"

#include "core/printk.h"
#include "core/scheduler.h"
#include "cpu_board/interrupts.h"
#include "timekeeping.h"
#include "timer_wheel.h"

#include <algorithm>

static_timer timer_table[STATIC_TIMER_COUNT];
u32 timer_active;

namespace {

constinit timer_wheel wheel;

void wake_sleeper(void* task)
{
    wake_task(*static_cast<task_record*>(task));
}

bool is_due(unsigned number)
{
    return (timer_active >> number & 1) && time_reached(timer_table[number].expires);
}

// An interrupt may have moved or disarmed the timer since the caller looked.
[[gnu::noinline]] void fire_if_still_due(unsigned number)
{
    mask_interrupts();
    if (is_due(number)) {
        timer_active &= ~(1U << number);
        enable_interrupts();
        timer_table[number].fn();
    }
    enable_interrupts();
}

} // namespace

void add_timer(timer_entry& timer)
{
    interrupt_guard masked;
    if (timer.pending())
        printk("bug: kernel timer added twice at %p.\n", __builtin_return_address(0));
    else
        wheel.insert(timer, jiffies);
}

void mod_timer(timer_entry& timer, u32 expires)
{
    interrupt_guard masked;
    timer.link.unlink_if_linked();
    timer.expires = expires;
    wheel.insert(timer, jiffies);
}

bool del_timer(timer_entry& timer)
{
    interrupt_guard masked;
    if (!timer.pending())
        return false;
    timer.link.unlink();
    return true;
}

void run_static_timers()
{
    unsigned number = 0;
    for (u32 armed = timer_active; armed; armed >>= 1, ++number) {
        if ((armed & 1) && is_due(number))
            fire_if_still_due(number);
    }
}

void run_dynamic_timers()
{
    interrupt_guard masked;
    wheel.run(jiffies, [](timer_entry& timer) {
        auto* function = timer.function;
        void* data = timer.data;
        enable_interrupts();
        function(data);
        mask_interrupts();
    });
}

long schedule_timeout(long ticks)
{
    if (ticks == NO_TIMEOUT) {
        schedule();
        return NO_TIMEOUT;
    }
    if (ticks < 0) {
        printk("<3>schedule_timeout: wrong timeout value %lx from %p\n", ticks,
               __builtin_return_address(0));
        set_current_state(task_state::running);
        return 0;
    }

    timer_entry timer{
        .expires = jiffies + static_cast<u32>(ticks), .data = current, .function = wake_sleeper};
    add_timer(timer);
    schedule();
    del_timer(timer);
    return std::max(static_cast<s32>(timer.expires - jiffies), 0);
}

long timeout_for(time_span span)
{
    if (span.seconds < 0 || static_cast<u32>(span.nanoseconds) >= NANOSECONDS_PER_SECOND)
        return -EINVAL;
    if (span.seconds >= NO_TIMEOUT / HZ)
        return NO_TIMEOUT;

    // The tick in progress may be all but over, so it does not count.
    long ticks = span.seconds * HZ + divide_up(span.nanoseconds, NANOSECONDS_PER_TICK);
    return ticks ? ticks + 1 : 0;
}
