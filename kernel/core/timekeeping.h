// What the tick, the timers and the clock need of each other.
#pragma once

#include "abi/types.h"
#include "core/clock.h"

void timer_bottom_half();

// Both are called with interrupts enabled.
void run_static_timers();
void run_dynamic_timers();

// Interrupts are masked in these three.
void advance_wall_clock(); // by one tick
void lose_synchronisation();

inline void shift_wall_clock(s64 seconds)
{
    xtime.seconds = static_cast<s32>(xtime.seconds + seconds);
}

// The function of every task's `real_timer`.
void real_timer_expired(void* task);

// The timeout that sleeps for at least `span`, or -EINVAL.
long timeout_for(time_span span);
