// The steps of start-up that live in files of their own.
#pragma once

// Needs the tick.
void calibrate_delay_loop();

// The body of the first process, a kernel thread until it executes the first program.
[[noreturn]] int init_process(void* unused);
