// The clock chip that the board imitates from its elapsed-time counter.
// @source kernel/cpu_board/board/clock_chip.cpp

#include "kernel/cpu_board/board/clock_chip.h"

#include <gtest/gtest.h>

TEST(ClockChip, ShowsTheTimeSinceResetOnAFixedDay)
{
    constexpr u32 seconds = ((61 * 60) + 59) * 60 + 7; // 61 hours, 59 minutes and 7 seconds

    const struct {
        unsigned number;
        u8 value;
    } rows[] = {
        {0, 7},  {2, 59}, {4, 1}, {6, 6},  {7, 23},  {8, 7},
        {9, 99}, {1, 0},  {3, 0}, {10, 0}, {127, 0},
    };
    for (auto [number, value] : rows)
        EXPECT_EQ(clock_chip_register(number, seconds), value) << "register " << number;

    EXPECT_EQ(rtc_ops.in_bcd(), 0);
}
