// A task's three interval timers, and the calls that wait for a time.
//
// The real timer is a dynamic timer. The other two are counted down by the tick while the task
// runs. All three are looked at and changed with bottom halves held off.

#include "core/bottom_half.h"
#include "core/delay.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "core/syscalls.h"
#include "cpu_board/user_access.h"
#include "timekeeping.h"

#include <algorithm>
#include <limits>

namespace {

// Reads, sets and runs down a task's real, virtual and profiling timers, and puts a task to sleep
// for a requested span. User times become ticks in `to_ticks`; both setting calls pass through
// `exchange_timer`, which hands back the old setting for the caller. Once armed, the real timer
// keeps itself going from `real_timer_expired` as long as a reload is set. `sys_nanosleep` touches
// none of the three and either spins or sleeps in the scheduler.
constexpr u32 MOST_TICKS = std::numeric_limits<u32>::max();

// A real-time task spins through a sleep up to this long, rather than wait for the tick.
constexpr s32 LONGEST_BUSY_WAIT_NS = 2'000'000;

struct timer_setting {
    u32 value;
    u32 reload;
};

u32 to_ticks(time_value time)
{
    // The sum is made in 64 bits and then cut to `MOST_TICKS`, so a negative second count, taken
    // as a huge unsigned one, ends as the longest time. A part of a tick counts as a whole one:
    // with HZ at 100, 1 s and 10,001 µs give 100 + 2 = 102.
    u64 ticks = u64{static_cast<u32>(time.seconds)} * HZ +
                divide_up(static_cast<u32>(time.microseconds), MICROSECONDS_PER_TICK);
    return static_cast<u32>(std::min<u64>(ticks, MOST_TICKS));
}

interval_timer to_user_form(timer_setting setting)
{
    return {.interval = ticks_to_time_value(setting.reload),
            .value = ticks_to_time_value(setting.value)};
}

void arm_real_timer(task_record& task, u32 ticks)
{
    mod_timer(task.real_timer, jiffies + std::min<u32>(ticks, NO_TIMEOUT));
}

u32 real_ticks_left(const task_record& task)
{
    if (!task.real_timer.pending())
        return 0;
    // The difference stays right when `jiffies` wraps: 5 - 4294967290 is 11. A timer that is due
    // but still pending reports 1, because 0 means that it is off.
    return std::max(static_cast<s32>(task.real_timer.expires - jiffies), 1);
}

// The tick in progress may be all but over, so it does not count.
u32 with_partial_tick(u32 ticks)
{
    // Adding one to `MOST_TICKS` would wrap to 0 and turn the timer off.
    return ticks == 0 || ticks == MOST_TICKS ? ticks : ticks + 1;
}

timer_setting read_timer(unsigned which)
{
    bottom_half_guard no_expiry;
    switch (which) {
    case ITIMER_REAL:
        return {real_ticks_left(*current), current->it_real_incr};
    case ITIMER_VIRTUAL:
        return {current->it_virt_value, current->it_virt_incr};
    default:
        return {current->it_prof_value, current->it_prof_incr};
    }
}

// Returns the setting that was replaced.
timer_setting exchange_timer(unsigned which, timer_setting wanted)
{
    bottom_half_guard no_expiry;
    timer_setting old = read_timer(which);
    switch (which) {
    case ITIMER_REAL:
        // With a value of 0 the timer stays off, even if a reload was given.
        del_timer(current->real_timer);
        current->it_real_value = wanted.value;
        current->it_real_incr = wanted.reload;
        if (wanted.value)
            arm_real_timer(*current, wanted.value);
        break;
    case ITIMER_VIRTUAL:
        current->it_virt_value = with_partial_tick(wanted.value);
        current->it_virt_incr = wanted.reload;
        break;
    default:
        current->it_prof_value = with_partial_tick(wanted.value);
        current->it_prof_incr = wanted.reload;
        break;
    }
    return old;
}

} // namespace

void real_timer_expired(void* task)
{
    task_record& owner = *static_cast<task_record*>(task);
    send_sig(SIGALRM, owner, sent_by::kernel);
    if (owner.it_real_incr)
        arm_real_timer(owner, owner.it_real_incr);
}

long sys_getitimer(unsigned which, user_ptr<interval_timer> value)
{
    if (!value)
        return -EFAULT;
    if (which > ITIMER_PROF)
        return -EINVAL;
    return user_write_value(to_user_form(read_timer(which)), value);
}

long sys_setitimer(unsigned which, user_ptr<const interval_timer> value,
                   user_ptr<interval_timer> old)
{
    interval_timer wanted{};
    // A null `value` leaves `wanted` all zero, which turns the timer off.
    if (value && user_read_value(wanted, value))
        return -EFAULT;
    if (which > ITIMER_PROF)
        return -EINVAL;

    timer_setting was = exchange_timer(
        which, {.value = to_ticks(wanted.value), .reload = to_ticks(wanted.interval)});
    return old ? user_write_value(to_user_form(was), old) : 0;
}

long sys_alarm(unsigned seconds)
{
    u32 ticks = to_ticks({.seconds = static_cast<s32>(seconds), .microseconds = 0});
    // Rounded up, so that an alarm with less than a second to go is not reported as 0, which means
    // none.
    return divide_up(exchange_timer(ITIMER_REAL, {.value = ticks, .reload = 0}).value, HZ);
}

long sys_nanosleep(user_ptr<const time_span> request, user_ptr<time_span> remaining)
{
    time_span span;
    if (int error = user_read_value(span, request))
        return error;
    long timeout = timeout_for(span);
    if (timeout < 0)
        return timeout;

    if (span.seconds == 0 && span.nanoseconds <= LONGEST_BUSY_WAIT_NS && is_real_time(*current)) {
        delay_microseconds(divide_up(span.nanoseconds, NANOSECONDS_PER_MICROSECOND));
        return 0;
    }

    // The state must be set before the call, since `schedule_timeout` does not hold back a task
    // that is still marked as running.
    set_current_state(task_state::interruptible);
    s32 left = schedule_timeout(timeout);
    if (left == 0)
        return 0;
    if (remaining &&
        user_write_value({.seconds = left / HZ, .nanoseconds = left % HZ * NANOSECONDS_PER_TICK},
                         remaining))
        return -EFAULT;
    return -EINTR;
}
