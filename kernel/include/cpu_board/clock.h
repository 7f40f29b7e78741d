// The board's side of keeping time, and busy waiting.
#pragma once

#include "abi/types.h"

void do_gettimeofday(time_value& now);

// Takes a normalised value, and marks the clock as not synchronised.
void set_wall_clock(time_value time);

// Spins for a number of the rounds that `loops_per_sec` counts.
void delay_loop(u32 loops);
