// The scalar and time types of the system-call interface.
#pragma once

#include "lib/types.h"

using pid_t = s32;
using uid_t = u32;
using gid_t = u32;
using mode_t = u32;

struct time_value {
    s32 seconds;
    s32 microseconds;
};
static_assert(sizeof(time_value) == 8);

struct time_span {
    s32 seconds;
    s32 nanoseconds;
};
static_assert(sizeof(time_span) == 8);

// A device number: the major in the high byte, the minor in the low one.
using dev_t = u16;

constexpr dev_t NO_DEVICE = 0;

constexpr dev_t make_device(unsigned major, unsigned minor)
{
    return static_cast<dev_t>(major << 8 | minor);
}

constexpr unsigned major_of(dev_t device)
{
    return device >> 8;
}

constexpr unsigned minor_of(dev_t device)
{
    return device & 0xff;
}
