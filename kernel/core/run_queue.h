// The runnable tasks. Among equals the one nearest the front runs.
#pragma once

#include "core/task.h"

// Changes only with interrupts masked. The idle task is never on it.
extern list<task_record, &task_record::run_link> run_queue;
