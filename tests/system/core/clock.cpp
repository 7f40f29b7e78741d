// The wall clock: setting it, slewing it, and its discipline. Each case finds it as the last left
// it.
// @seconds 200
// @skip gxemul its ticks follow the host's clock
// @module clock_reading

#include "support/tasks.h"

namespace {

constexpr s32 million = 1'000'000;
constexpr s32 day = 86'400;
// A frequency is given in parts per million with sixteen fractional bits, so 100 parts per million
// is 100 * 65,536 = 6,553,600.
constexpr s32 ppm = 1 << 16;

// Holds what the last adjust() brought back. The next call overwrites it, so a case has to look at
// it first.
clock_adjustment reading;

// The kernel answers in the record it was asked with, hence the copy into reading. Gives the state
// of the clock or a negative error; a request without modes changes nothing and just reads.
long adjust(clock_adjustment wanted)
{
    reading = wanted;
    return sys::adjtimex(&reading);
}

// Says that the clock is right, and what it is to do.
void synchronise(u32 status)
{
    // The maximum error is not named and so is set to zero, from where it grows again second by
    // second.
    adjust({.modes = clock_mode::status | clock_mode::maximum_error, .status = status});
}

// A sleep lasts one tick longer than the time it names, so one tick less is asked for: at 100
// ticks a second, 100 ticks become 990 ms. The count must be at least 1, as it is unsigned and 0
// would wrap.
void sleep_ticks(unsigned count)
{
    sleep_ms((count - 1) * 1000 / ticks_per_second);
}

// How many microseconds the clock runs ahead over so many seconds' worth of ticks.
long gain_over(unsigned seconds)
{
    time_value before, after;
    sys::gettimeofday(&before, nullptr);
    sleep_ticks(seconds * ticks_per_second);
    sys::gettimeofday(&after, nullptr);
    // From 5 s 999,800 to 7 s 300 over one second's ticks: (7 - 5 - 1) * 1,000,000 + 300 - 999,800
    // = 500 gained.
    return (after.seconds - before.seconds - seconds) * million + after.microseconds -
           before.microseconds;
}

// Just after a tick, so that the next few calls see the same one.
void set_seconds(s32 seconds)
{
    sleep_ms(1);
    CHECK_EQ(sys::stime(&seconds), 0);
}

} // namespace

TEST_CASE(a_fresh_clock_is_not_synchronised_and_refuses_bad_settings)
{
    CHECK_RANGE(sys::time(nullptr), -94'504'500, -94'504'490);
    CHECK_EQ(adjust({}), clock_state::error);
    CHECK_EQ(reading.maximum_error, 16'384'000);
    CHECK_EQ(adjust({.modes = clock_mode::tick, .tick = 8999}), -EINVAL);
    CHECK_EQ(adjust({.modes = clock_mode::offset, .offset = 512'000}), -EINVAL);

    // While the clock is unsynchronised this passes without being taken in, and afterwards it is
    // refused; the frequency still reads 0 at the end.
    constexpr clock_adjustment too_fast{.modes = clock_mode::frequency, .frequency = 513 * ppm};
    CHECK_EQ(adjust(too_fast), clock_state::error);
    synchronise(clock_status::pps_signal);
    CHECK_EQ(reading.status, 0);
    CHECK_EQ(adjust(too_fast), -EINVAL);
    CHECK_EQ(adjust({}), clock_state::ok);
    CHECK_EQ(reading.frequency, 0);

    sys::setuid(ordinary_user);
    // Reading needs no privilege, while setting even a single mode does.
    CHECK_EQ(adjust({}), clock_state::ok);
    CHECK_EQ(adjust({.modes = clock_mode::status}), -EPERM);
}

TEST_CASE(only_the_first_zone_moves_the_clock)
{
    set_seconds(1000);
    // The first zone set without a time treats the clock as local time: 60 minutes west adds 3600
    // seconds. The second round must not add them again.
    time_zone west{60, 0}, read{};
    for (int round = 0; round < 2; round++) {
        CHECK_EQ(sys::settimeofday(nullptr, &west), 0);
        CHECK_EQ(sys::time(nullptr), 1000 + 3600);
    }

    time_zone east{-60, 0};
    // Both values lie just outside 0 to 999,999. The zone that comes with a refused time must be
    // dropped too, so 60 is read back below.
    for (s32 microseconds : {-1, million}) {
        time_value malformed{5, microseconds};
        CHECK_EQ(sys::settimeofday(&malformed, &east), -EINVAL);
    }
    sys::gettimeofday(nullptr, &read);
    CHECK_EQ(read.minutes_west, 60);

    time_value wanted{77, 5}, now;
    CHECK_EQ(sys::settimeofday(&wanted, nullptr), 0);
    sys::gettimeofday(&now, nullptr);
    CHECK(now.seconds == 77 && now.microseconds == 5);
    // Setting the time leaves the clock unsynchronised until a new status says otherwise.
    CHECK_EQ(adjust({}), clock_state::error);
    synchronise(0);
    CHECK_EQ(adjust({}), clock_state::ok);
}

TEST_CASE(slew_tick_length_and_frequency_each_change_the_pace)
{
    set_seconds(0);
    adjust({.modes = clock_mode::single_shot, .offset = 1000});
    // A slew goes in at 5 microseconds a tick, so 100 ticks take 500 of the 1000. The next request
    // replaces the rest and reports it as the old offset.
    CHECK_EQ(gain_over(1), 500);
    adjust({.modes = clock_mode::single_shot, .offset = -3});
    CHECK_EQ(reading.offset, 500);
    CHECK_EQ(gain_over(1), -3);

    adjust({.modes = clock_mode::tick, .tick = 11'000});
    // Each of the 100 ticks adds 1000 microseconds more than usual.
    CHECK_EQ(gain_over(1), 100'000);
    adjust({.modes = clock_mode::tick, .tick = 10'000});

    for (s32 parts : {100, -100, 0}) {
        adjust({.modes = clock_mode::frequency, .frequency = parts * ppm});
        // A new frequency comes into force when a second turns over, so one is let pass before
        // measuring. Then 100 parts per million over 10 seconds make 1000 microseconds, give or
        // take 2.
        gain_over(1);
        CHECK_RANGE(gain_over(10), parts * 10 - 2, parts * 10 + 2);
    }
}

TEST_CASE(leap_seconds_are_inserted_and_deleted_at_midnight)
{
    constexpr struct {
        u32 status;
        s32 start;
        // What each of four successive seconds shows. An inserted second repeats day - 1, first in
        // state 1 and then in state 3; a deleted one goes from -day - 2 straight to -day. State 4
        // stays on after either.
        struct {
            s32 second;
            int state;
        } course[4];
        const char* message;
    } leaps[] = {{clock_status::insert_leap,
                  day - 2,
                  {{day - 1, 1}, {day - 1, 3}, {day, 4}, {day + 1, 4}},
                  "<5>Clock: inserting leap second 23:59:60 UTC\n"},
                 {clock_status::delete_leap,
                  -day - 3,
                  {{-day - 2, 2}, {-day, 4}, {-day + 1, 4}, {-day + 2, 4}},
                  "<5>Clock: deleting leap second 23:59:59 UTC\n"}};
    for (const auto& leap : leaps) {
        set_seconds(leap.start);
        synchronise(leap.status);
        for (auto [second, state] : leap.course) {
            sleep_ticks(ticks_per_second);
            CHECK_EQ(adjust({}), state);
            CHECK_EQ(reading.time.seconds, second);
        }
        // The error was zeroed by synchronise() and has grown by 512 in each of the four seconds.
        CHECK_EQ(reading.maximum_error, 4 * 512);
        CHECK_CONTAINS(kernel_log(), leap.message);

        // State 4 lasts until the leap request is withdrawn and another second has turned over.
        synchronise(0);
        sleep_ticks(ticks_per_second);
        CHECK_EQ(adjust({}), clock_state::ok);
    }
}

TEST_CASE(the_loop_works_an_offset_off_and_learns_the_frequency)
{
    auto give_offset = [](s32 offset) {
        return adjust({.modes = clock_mode::offset, .offset = offset});
    };
    set_seconds(1000);
    synchronise(clock_status::phase_locked);
    adjust({.modes = clock_mode::time_constant, .time_constant = 0});

    // A sixty-fourth of what is left, every second.
    CHECK_EQ(give_offset(-64'000), clock_state::ok);
    gain_over(1);
    CHECK_RANGE(gain_over(1), -1003, -999);
    sleep_ticks(2); // for the second to be full again
    adjust({});
    // The first second took 64,000 / 64 = 1000 and the next 63,000 / 64 = 984.4, which leaves
    // 62,015.6, cut to whole microseconds.
    CHECK_EQ(reading.offset, -62'015);
    give_offset(1000);
    // The frequency learns the offset times the whole seconds since the offset before. The very
    // first one had nothing to count from and taught nothing.
    CHECK_EQ(reading.frequency, 1000 * 2);

    adjust({.modes = clock_mode::time_constant, .time_constant = INT32_MAX});
    gain_over(2);
    // With so large a time constant an offset teaches nothing, and the frequency stays at 2000.
    give_offset(1000);
    CHECK_EQ(reading.frequency, 1000 * 2);

    // Frequency-locked: a quarter of the drift, and only after 16 seconds.
    synchronise(clock_status::phase_locked | clock_status::frequency_locked);
    // This offset comes too soon after the last to be used, which shows as the error state, but it
    // starts the count for the next one.
    CHECK_EQ(give_offset(0), clock_state::error);
    gain_over(20);
    CHECK_EQ(give_offset(2000), clock_state::ok);
    // 2000 microseconds in 20 seconds are 100 parts per million, and a quarter of that, 25, is
    // added to the 2000 units learned before.
    CHECK_EQ(reading.frequency, 1000 * 2 + 2000 / 20 / 4 * ppm);
}

TEST_CASE(an_offset_after_the_clock_went_back_starts_the_loop_afresh)
{
    auto give_offset = [](s32 offset) {
        return adjust({.modes = clock_mode::offset, .offset = offset});
    };
    set_seconds(5000);
    synchronise(clock_status::phase_locked);
    adjust({.modes = clock_mode::time_constant, .time_constant = 0});
    give_offset(0);
    // The earlier cases leave a frequency behind, so the checks compare with this and not with
    // zero.
    s32 learned = reading.frequency;

    set_seconds(4000);
    synchronise(clock_status::phase_locked);
    // The last offset came at 5000, so the interval would be about -1000 seconds; multiplied out,
    // it would take a million off the frequency.
    CHECK_EQ(give_offset(1000), clock_state::ok);
    CHECK_EQ(reading.frequency, learned);

    // Counted from the moment of the last offset, as usual.
    constexpr s32 seconds = 10;
    // The extra tick makes sure that ten whole seconds have gone by, which teach 1000 * 10.
    sleep_ticks(seconds * ticks_per_second + 1);
    give_offset(1000);
    CHECK_EQ(reading.frequency, learned + 1000 * seconds);
}

// A reading counts a tick that has come but is not yet in the clock at the length it will add.
TEST_CASE(the_clock_does_not_go_back_when_a_pending_tick_comes_in)
{
    constexpr s32 short_tick = 9000;
    constexpr s32 backwards = -million;
    const clock_adjustment shorter[] = {
        {.modes = clock_mode::tick, .tick = short_tick},
        {.modes = clock_mode::single_shot, .offset = backwards},
    };
    // Were a pending tick read as 10,000 microseconds and then added as 9000, the clock would fall
    // back by 1000. The negative slew shortens ticks in the same way.
    for (const clock_adjustment& wanted : shorter) {
        adjust(wanted);
        CHECK_EQ(load_module("clock_reading"), 0, "modes %#x", wanted.modes);
        CHECK_EQ(unload_module("clock_reading"), 0);
    }
    // The clock outlives the case, so the usual tick is restored and what is left of the slew is
    // cancelled.
    adjust({.modes = clock_mode::tick, .tick = 10'000});
    adjust({.modes = clock_mode::single_shot, .offset = 0});
}
