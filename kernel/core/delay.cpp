// Busy waiting, and measuring the speed of its loop against the tick.

#include "core/delay.h"

#include "core/clock.h"
#include "core/printk.h"
#include "core/timer.h"
#include "cpu_board/clock.h"
#include "lib/compiler.h"

namespace {

constexpr unsigned long FIRST_GUESS = 4096;
constexpr int PRECISION_BITS = 8;

// The rate is shown in millions of instructions a second, two of them making a turn.
constexpr unsigned long LOOPS_PER_HUNDREDTH = 5000;

BOOT_CODE bool fits_in_a_tick(unsigned long turns)
{
    // Starts on a fresh tick, so that the turns are measured against a whole one. The tick
    // interrupt must be running, or the wait never ends.
    u32 start = jiffies + 1;
    while (!time_reached(start)) {
    }
    delay_loop(turns);
    return jiffies == start;
}

} // namespace

unsigned long loops_per_sec = FIRST_GUESS;

void delay_milliseconds(u32 milliseconds)
{
    while (milliseconds--)
        delay_loop(loops_per_sec / MILLISECONDS_PER_SECOND);
}

void delay_microseconds(u32 microseconds)
{
    delay_milliseconds(microseconds / MICROSECONDS_PER_MILLISECOND);
    // 2500 microseconds are 2 milliseconds and a rest of 500. At 50,000 turns a millisecond the
    // rest takes 500 * 50,000 / 1000 = 25,000 turns.
    delay_loop(microseconds % MICROSECONDS_PER_MILLISECOND *
               (loops_per_sec / MILLISECONDS_PER_SECOND) / MICROSECONDS_PER_MILLISECOND);
}

BOOT_CODE void calibrate_delay_loop()
{
    printk("Calibrating delay loop... ");
    unsigned long per_tick = FIRST_GUESS;
    // Doubling a power of two gives 0 once it overflows, which ends the search.
    while (per_tick * 2 != 0 && fits_in_a_tick(per_tick * 2))
        per_tick *= 2;

    unsigned long bit = per_tick;
    // Tries the lower bits in turn and keeps each that still fits: from 4096, first 4096 + 2048,
    // then 1024 on top of whichever held.
    for (int round = 0; round < PRECISION_BITS; ++round) {
        bit /= 2;
        if (fits_in_a_tick(per_tick | bit))
            per_tick |= bit;
    }
    loops_per_sec = per_tick * HZ;

    unsigned long hundredths = (loops_per_sec + LOOPS_PER_HUNDREDTH / 2) / LOOPS_PER_HUNDREDTH;
    printk("delay rate %lu.%02lu\n", hundredths / 100, hundredths % 100);
}
