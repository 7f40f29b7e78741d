// Scheduling policies and priorities.
#pragma once

#include "lib/types.h"

constexpr int SCHED_NORMAL = 0;
constexpr int SCHED_FIFO = 1;
constexpr int SCHED_RR = 2;

// Of the two real-time policies. The normal one has only priority 0.
constexpr int MIN_RT_PRIORITY = 1;
constexpr int MAX_RT_PRIORITY = 99;

struct scheduling_parameters {
    s32 priority;
};
static_assert(sizeof(scheduling_parameters) == 4);

// What the `who` of getpriority and setpriority names.
constexpr unsigned PRIO_PROCESS = 0;
constexpr unsigned PRIO_PGRP = 1;
constexpr unsigned PRIO_USER = 2;
