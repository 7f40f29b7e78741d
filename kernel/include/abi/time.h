// Interval timers, the time zone and the clock discipline.
#pragma once

#include "abi/types.h"

constexpr unsigned ITIMER_REAL = 0;
constexpr unsigned ITIMER_VIRTUAL = 1;
constexpr unsigned ITIMER_PROF = 2;

struct interval_timer {
    time_value interval;
    time_value value;
};
static_assert(sizeof(interval_timer) == 16);

struct time_zone {
    s32 minutes_west;
    s32 daylight_saving;
};
static_assert(sizeof(time_zone) == 8);

// Which fields of a `clock_adjustment` are to be set.
namespace clock_mode {
constexpr u32 offset = 0x1;
constexpr u32 frequency = 0x2;
constexpr u32 maximum_error = 0x4;
constexpr u32 estimated_error = 0x8;
constexpr u32 status = 0x10;
constexpr u32 time_constant = 0x20;
constexpr u32 tick = 0x4000;
constexpr u32 single_shot = 0x8001; // slew by the offset, past the loop
} // namespace clock_mode

namespace clock_status {
constexpr u32 phase_locked = 0x1;
constexpr u32 pps_frequency = 0x2;
constexpr u32 pps_time = 0x4;
constexpr u32 frequency_locked = 0x8;
constexpr u32 insert_leap = 0x10;
constexpr u32 delete_leap = 0x20;
constexpr u32 unsynchronised = 0x40;
constexpr u32 frequency_hold = 0x80;
// The rest are read-only.
constexpr u32 pps_signal = 0x100;
constexpr u32 pps_jitter = 0x200;
constexpr u32 pps_wander = 0x400;
constexpr u32 pps_error = 0x800;
constexpr u32 clock_error = 0x1000;
} // namespace clock_status

// Results of adjtimex.
namespace clock_state {
constexpr int ok = 0;
constexpr int insert_pending = 1;
constexpr int delete_pending = 2;
constexpr int leap_in_progress = 3;
constexpr int leap_done = 4;
constexpr int error = 5;
} // namespace clock_state

// Times are in microseconds, frequencies in parts per million scaled by 2^16.
struct clock_adjustment {
    u32 modes;
    s32 offset;
    s32 frequency;
    s32 maximum_error;
    s32 estimated_error;
    u32 status;
    s32 time_constant;
    s32 precision;
    s32 tolerance;
    time_value time;
    s32 tick;
    s32 pps_frequency;
    s32 jitter;
    s32 shift;
    s32 stability;
    s32 jitter_count;
    s32 calibration_count;
    s32 error_count;
    s32 stability_count;
    s32 reserved[12];
};
static_assert(sizeof(clock_adjustment) == 128);
