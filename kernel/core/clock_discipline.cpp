// Advancing the wall clock, slewing it, and the phase-locked loop of RFC 1589 with leap seconds.
//
// Every tick adds its nominal length, a step of any adjtime slew, and the loop's correction, whose
// fractions of a microsecond add up in `ntp_phase`. The correction is worked out once a second. No
// pulse-per-second source exists on this board, so that part of the model stays at rest.

#include "abi/errno.h"
#include "core/printk.h"
#include "core/syscalls.h"
#include "cpu_board/clock.h"
#include "cpu_board/interrupts.h"
#include "cpu_board/user_access.h"
#include "timekeeping.h"

#include <algorithm>

namespace {

// Fraction bits of the scaled quantities.
constexpr int OFFSET_BITS = 12;
constexpr int FREQUENCY_BITS = 16;
constexpr int PHASE_BITS = 22;

// The loop divides by the tick rate as by 128, and makes up for the difference afterwards.
constexpr int TICK_RATE_BITS = 7;
constexpr int PHASE_GAIN_BITS = 6;

constexpr s32 MAX_OFFSET = 512'000;
constexpr s32 MAX_ERROR = 16'384'000;
constexpr s32 TOLERANCE = 512 << FREQUENCY_BITS;
constexpr s32 MIN_UPDATE_SECONDS = 16;   // between two offsets, in frequency-locked mode
constexpr s32 MAX_UPDATE_SECONDS = 1200; // in phase-locked mode
constexpr s32 MAX_PHASE_STEP = (MAX_OFFSET / MIN_UPDATE_SECONDS) << OFFSET_BITS;
constexpr s32 MAX_TICK_DEVIATION = MICROSECONDS_PER_TICK / 10;
constexpr s32 PRECISION = 1;
constexpr s32 SECONDS_PER_DAY = 86'400;

// What is reported of the absent pulse source.
constexpr s32 PPS_JITTER = 200;
constexpr s32 PPS_SHIFT = 2;

constexpr u32 READ_ONLY_STATUS = clock_status::pps_signal | clock_status::pps_jitter |
                                 clock_status::pps_wander | clock_status::pps_error |
                                 clock_status::clock_error;

constexpr s32 tick_adj_max = 5; // the most that a tick is slewed by

s32 tick_usec = MICROSECONDS_PER_TICK;
s32 adjtime_remaining;
u32 ntp_status = clock_status::unsynchronised;
s32 ntp_offset;       // phase error still to be worked off
s32 ntp_constant = 2; // each step up makes the loop twice as slow
s32 ntp_phase;
s32 ntp_freq;
s32 ntp_adj;     // added to `ntp_phase` at every tick
s32 ntp_reftime; // the second of the last offset

// Divides by 2^`bits` towards zero, for any number of bits.
s64 scale_down(s64 value, s64 bits)
{
    int shift = static_cast<int>(std::min<s64>(bits, 63));
    return value < 0 ? -(-value >> shift) : value >> shift;
}

void handle_leap_second()
{
    bool insert = ntp_status & clock_status::insert_leap;
    bool remove = ntp_status & clock_status::delete_leap;
    switch (ntp_state) {
    case clock_state::ok:
        if (insert || remove)
            ntp_state = insert ? clock_state::insert_pending : clock_state::delete_pending;
        break;
    case clock_state::insert_pending:
        if (xtime.seconds % SECONDS_PER_DAY == 0) {
            shift_wall_clock(-1);
            ntp_state = clock_state::leap_in_progress;
            printk("<5>Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case clock_state::delete_pending:
        if ((xtime.seconds % SECONDS_PER_DAY + 1) % SECONDS_PER_DAY == 0) {
            shift_wall_clock(1);
            ntp_state = clock_state::leap_done;
            printk("<5>Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case clock_state::leap_in_progress:
        ntp_state = clock_state::leap_done;
        break;
    case clock_state::leap_done:
        if (!insert && !remove)
            ntp_state = clock_state::ok;
        break;
    default:
        break;
    }
}

// Spreads a share of the phase error, and the frequency error, over the ticks of the next second.
void plan_next_second()
{
    s64 step = ntp_offset;
    if (!(ntp_status & clock_status::frequency_locked))
        step = scale_down(step, s64{ntp_constant} + PHASE_GAIN_BITS);
    step = std::clamp<s64>(step, -MAX_PHASE_STEP, MAX_PHASE_STEP);
    ntp_offset -= static_cast<s32>(step);

    s64 per_tick = step * (1 << (PHASE_BITS - OFFSET_BITS - TICK_RATE_BITS)) +
                   scale_down(ntp_freq, FREQUENCY_BITS + TICK_RATE_BITS - PHASE_BITS);
    static_assert(HZ == 100, "1 + 1/4 + 1/32 stands for 128 / HZ");
    ntp_adj = static_cast<s32>(per_tick + scale_down(per_tick, 2) + scale_down(per_tick, 5));
}

[[gnu::noinline]] void begin_second()
{
    ntp_maxerror += TOLERANCE >> FREQUENCY_BITS;
    if (ntp_maxerror > MAX_ERROR) {
        ntp_maxerror = MAX_ERROR;
        ntp_status |= clock_status::unsynchronised;
    }
    handle_leap_second();
    plan_next_second();
}

// Feeds a measured offset to the loop. Fails if the time since the last one is of no use to it.
bool take_offset(s32 offset)
{
    offset = std::clamp(offset, -MAX_OFFSET, MAX_OFFSET);
    ntp_offset = offset * (1 << OFFSET_BITS);
    if ((ntp_status & clock_status::frequency_hold) || ntp_reftime == 0)
        ntp_reftime = xtime.seconds;
    s32 elapsed = static_cast<s32>(s64{xtime.seconds} - ntp_reftime);
    ntp_reftime = xtime.seconds;
    // The clock was set back since the last offset: no drift can be read from that, so the loop
    // starts again from now.
    if (elapsed < 0)
        return true;

    s64 change;
    if (ntp_status & clock_status::frequency_locked) {
        if (elapsed < MIN_UPDATE_SECONDS)
            return false;
        // A quarter of the drift that was seen.
        change = scale_down(s64{ntp_offset / elapsed} * (1 << (FREQUENCY_BITS - OFFSET_BITS)), 2);
    } else {
        if (elapsed >= MAX_UPDATE_SECONDS)
            return false;
        change = scale_down(s64{offset} * elapsed, 2 * s64{ntp_constant});
    }
    ntp_freq = static_cast<s32>(std::clamp<s64>(ntp_freq + change, -TOLERANCE, TOLERANCE));
    return true;
}

// Stores `value` if `wanted` asks for it. Fails if it is out of range.
bool take_field(u32 wanted, s32& variable, s32 value, s32 lowest, s32 highest)
{
    if (!wanted)
        return true;
    if (value < lowest || value > highest)
        return false;
    variable = value;
    return true;
}

// Returns `state` or what replaces it. A bad field leaves the ones before it set.
int apply(const clock_adjustment& wanted, int state)
{
    u32 modes = wanted.modes;
    if (modes & clock_mode::status) {
        ntp_status = (wanted.status & ~READ_ONLY_STATUS) | (ntp_status & READ_ONLY_STATUS);
        if (ntp_state == clock_state::error)
            ntp_state = clock_state::ok;
    }
    if (!take_field(modes & clock_mode::frequency, ntp_freq, wanted.frequency, -TOLERANCE,
                    TOLERANCE) ||
        !take_field(modes & clock_mode::maximum_error, ntp_maxerror, wanted.maximum_error, 0,
                    MAX_ERROR - 1) ||
        !take_field(modes & clock_mode::estimated_error, ntp_esterror, wanted.estimated_error, 0,
                    MAX_ERROR - 1) ||
        !take_field(modes & clock_mode::time_constant, ntp_constant, wanted.time_constant, 0,
                    INT32_MAX))
        return -EINVAL;

    bool loop_runs = ntp_status & (clock_status::phase_locked | clock_status::pps_time);
    if (modes == clock_mode::single_shot)
        adjtime_remaining = wanted.offset;
    else if ((modes & clock_mode::offset) && loop_runs && !take_offset(wanted.offset))
        state = clock_state::error;

    if (modes & clock_mode::tick)
        tick_usec = wanted.tick;
    return state;
}

// The fields that are refused before anything changes.
bool is_acceptable(const clock_adjustment& wanted)
{
    if ((wanted.modes & clock_mode::offset) && wanted.modes != clock_mode::single_shot &&
        (wanted.offset <= -MAX_OFFSET || wanted.offset >= MAX_OFFSET))
        return false;
    return !(wanted.modes & clock_mode::tick) ||
           (wanted.tick >= MICROSECONDS_PER_TICK - MAX_TICK_DEVIATION &&
            wanted.tick <= MICROSECONDS_PER_TICK + MAX_TICK_DEVIATION);
}

void report(clock_adjustment& record, s32 slew_left)
{
    bool slew_asked = (record.modes & clock_mode::single_shot) == clock_mode::single_shot;
    record = {
        .modes = record.modes,
        .offset = slew_asked ? slew_left : ntp_offset / (1 << OFFSET_BITS),
        .frequency = ntp_freq,
        .maximum_error = ntp_maxerror,
        .estimated_error = ntp_esterror,
        .status = ntp_status,
        .time_constant = ntp_constant,
        .precision = PRECISION,
        .tolerance = TOLERANCE,
        .tick = tick_usec,
        .jitter = PPS_JITTER,
        .shift = PPS_SHIFT,
        .stability = TOLERANCE,
    };
    do_gettimeofday(record.time);
}

int adjust_clock(clock_adjustment& record)
{
    if (record.modes && !capable(capability::sys_time))
        return -EPERM;
    if (!is_acceptable(record))
        return -EINVAL;

    interrupt_guard masked;
    s32 slew_left = adjtime_remaining;
    int result = apply(record, ntp_state);

    // To rely on the pulse source is an error too, since it gives no signal.
    if (ntp_status &
        (clock_status::unsynchronised | clock_status::pps_frequency | clock_status::pps_time))
        result = clock_state::error;
    report(record, slew_left);
    return result;
}

} // namespace

int ntp_state = clock_state::ok;
s32 ntp_maxerror = MAX_ERROR;
s32 ntp_esterror = MAX_ERROR;

s32 next_tick_length()
{
    s32 adjtime_step = std::clamp(adjtime_remaining, -tick_adj_max, tick_adj_max);
    return tick_usec + adjtime_step + (ntp_phase + ntp_adj) / (1 << PHASE_BITS);
}

void advance_wall_clock()
{
    s32 length = next_tick_length();
    adjtime_remaining -= std::clamp(adjtime_remaining, -tick_adj_max, tick_adj_max);
    ntp_phase = (ntp_phase + ntp_adj) % (1 << PHASE_BITS);

    xtime.microseconds += length;
    if (xtime.microseconds >= MICROSECONDS_PER_SECOND) {
        xtime.microseconds -= MICROSECONDS_PER_SECOND;
        shift_wall_clock(1);
        begin_second();
    }
}

void lose_synchronisation()
{
    adjtime_remaining = 0;
    ntp_maxerror = ntp_esterror = MAX_ERROR;
    ntp_status |= clock_status::unsynchronised;
}

long sys_adjtimex(user_ptr<clock_adjustment> record)
{
    clock_adjustment adjustment;
    if (int error = user_read_value(adjustment, record))
        return error;
    int result = adjust_clock(adjustment);
    return user_write_value(adjustment, record) ? -EFAULT : result;
}
