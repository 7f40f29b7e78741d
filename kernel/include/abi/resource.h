// Resource limits and usage.
#pragma once

#include "abi/types.h"

// Numbers the limits and fixes the records that carry limits, resource usage and process times,
// with size assertions that catch a change of size.
constexpr unsigned RLIMIT_CPU = 0;
constexpr unsigned RLIMIT_FSIZE = 1;
constexpr unsigned RLIMIT_DATA = 2;
constexpr unsigned RLIMIT_STACK = 3;
constexpr unsigned RLIMIT_CORE = 4;
constexpr unsigned RLIMIT_NOFILE = 5;
constexpr unsigned RLIMIT_AS = 6;
constexpr unsigned RLIMIT_RSS = 7;
constexpr unsigned RLIMIT_NPROC = 8;
constexpr unsigned RLIMIT_MEMLOCK = 9;
// One past the highest number, so valid ones are 0 to 9.
constexpr unsigned RLIMIT_COUNT = 10;

// The largest signed 32-bit value, although the limit fields are unsigned.
constexpr u32 RLIM_INFINITY = 0x7fffffff;

struct resource_limit {
    u32 current;
    u32 maximum;
};
static_assert(sizeof(resource_limit) == 8);

constexpr int RUSAGE_SELF = 0;
constexpr int RUSAGE_CHILDREN = -1;

struct resource_usage {
    time_value user_time;
    time_value system_time;
    // Keeps `minor_faults` at byte 32, after 16 bytes of times.
    u32 unused_1[4];
    u32 minor_faults;
    u32 major_faults;
    u32 swaps;
    u32 unused_2[7];
};
static_assert(sizeof(resource_usage) == 72);

// In ticks.
struct process_times {
    u32 user;
    u32 system;
    u32 children_user;
    u32 children_system;
};
static_assert(sizeof(process_times) == 16);
