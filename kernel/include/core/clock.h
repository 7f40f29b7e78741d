// The wall clock and its discipline. All of this changes only with interrupts masked.
#pragma once

#include "abi/time.h"
#include "core/timer.h"

constexpr s32 MILLISECONDS_PER_SECOND = 1000;
constexpr s32 MICROSECONDS_PER_MILLISECOND = 1000;
constexpr s32 NANOSECONDS_PER_MICROSECOND = 1000;
constexpr s32 MICROSECONDS_PER_SECOND = 1'000'000;
constexpr s32 NANOSECONDS_PER_SECOND = 1'000'000'000;
constexpr s32 MICROSECONDS_PER_TICK = MICROSECONDS_PER_SECOND / HZ;
constexpr s32 NANOSECONDS_PER_TICK = NANOSECONDS_PER_SECOND / HZ;

extern time_value xtime; // as of the last tick
extern time_zone sys_tz;

// The wall clock's whole seconds: a single word, so reading it needs no masking.
inline s32 current_second()
{
    return xtime.seconds;
}

// What the next tick will add to `xtime`, with its slew and correction; interrupts masked.
s32 next_tick_length();

extern int ntp_state;                  // a `clock_state`
extern s32 ntp_maxerror, ntp_esterror; // microseconds

extern void (*fast_time_routine)(time_value& now);
void get_fast_time(time_value& now);

constexpr time_value ticks_to_time_value(u32 ticks)
{
    return {.seconds = static_cast<s32>(ticks / HZ),
            .microseconds = static_cast<s32>(ticks % HZ) * MICROSECONDS_PER_TICK};
}
