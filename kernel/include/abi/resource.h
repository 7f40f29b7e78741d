// Resource limits and usage.
#pragma once

#include "lib/types.h"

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
constexpr unsigned RLIMIT_COUNT = 10;

constexpr u32 RLIM_INFINITY = 0x7fffffff;

struct resource_limit {
    u32 current;
    u32 maximum;
};
static_assert(sizeof(resource_limit) == 8);
