// Busy waiting, for where a task cannot sleep or a tick is too long.
#pragma once

#include "lib/types.h"

// Turns of the delay loop in a second, measured at start-up.
extern unsigned long loops_per_sec;

// Needs the tick.
void calibrate_delay_loop();

void delay_microseconds(u32 microseconds);
void delay_milliseconds(u32 milliseconds);
