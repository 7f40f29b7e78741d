// A task's queue of real-time signals. Interrupts are masked in both routines.
#pragma once

#include "core/task.h"

// Fails when memory or the system's allowance of records has run out. Never sleeps.
bool queue_signal_record(task_record& task, int signal, const signal_info& info);

// Forgets a pending signal with all its records.
void discard_signal(task_record& task, int signal);
