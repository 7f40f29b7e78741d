// Reading and setting the wall clock and the time zone.

#include "core/syscalls.h"
#include "cpu_board/clock.h"
#include "cpu_board/interrupts.h"
#include "cpu_board/user_access.h"
#include "timekeeping.h"

#include <utility>

// Serves the system calls that read and set the wall clock and the zone. The timer bottom half
// advances `xtime` with interrupts masked, so the code here that touches it directly masks them
// too. Otherwise a tick could fall between the seconds and the microseconds.
time_value xtime;
time_zone sys_tz;

namespace {

constexpr s64 SECONDS_PER_MINUTE = 60;

bool first_settime = true;

void read_xtime(time_value& now)
{
    interrupt_guard masked;
    now = xtime;
}

// A first zone that comes without a time says that the clock has been showing local time.
void set_time_zone(time_zone zone, bool time_given)
{
    interrupt_guard masked;
    sys_tz = zone;
    // The exchange stands first so that the flag is cleared even when a time is given. A first
    // zone of 300 minutes west, without a time, shifts the clock by 18000 seconds.
    if (std::exchange(first_settime, false) && !time_given)
        shift_wall_clock(zone.minutes_west * SECONDS_PER_MINUTE);
}

} // namespace

void (*fast_time_routine)(time_value& now) = read_xtime;

void get_fast_time(time_value& now)
{
    fast_time_routine(now);
}

long sys_time(user_ptr<s32> location)
{
    s32 seconds = current_second();
    if (location && user_write_value(seconds, location))
        return -EFAULT;
    return seconds;
}

long sys_stime(user_ptr<const s32> seconds)
{
    if (!capable(capability::sys_time))
        return -EPERM;
    time_value wanted{};
    if (int error = user_read_value(wanted.seconds, seconds))
        return error;

    interrupt_guard masked;
    xtime = wanted;
    lose_synchronisation();
    return 0;
}

long sys_gettimeofday(user_ptr<time_value> time, user_ptr<time_zone> zone)
{
    if (time) {
        time_value now;
        do_gettimeofday(now);
        if (int error = user_write_value(now, time))
            return error;
    }
    return zone ? user_write_value(sys_tz, zone) : 0;
}

long sys_settimeofday(user_ptr<const time_value> time, user_ptr<const time_zone> zone)
{
    time_value wanted_time{};
    time_zone wanted_zone{};
    // Both are read before anything changes, so a bad zone pointer does not leave a new time
    // behind.
    if ((time && user_read_value(wanted_time, time)) ||
        (zone && user_read_value(wanted_zone, zone)))
        return -EFAULT;
    if (!capable(capability::sys_time))
        return -EPERM;
    // The cast makes a negative value huge, so one test covers both ends: -1 becomes 4294967295.
    // Without `time` the zeros pass.
    if (static_cast<u32>(wanted_time.microseconds) >= MICROSECONDS_PER_SECOND)
        return -EINVAL;

    if (zone)
        set_time_zone(wanted_zone, static_cast<bool>(time));
    if (time)
        set_wall_clock(wanted_time);
    return 0;
}
