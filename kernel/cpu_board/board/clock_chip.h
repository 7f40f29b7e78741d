// The registers of a clock chip, as a board supplies them to code written for one.
#pragma once

#include "lib/types.h"

struct rtc_operations {
    u8 (*read)(unsigned number);
    void (*write)(u8 value, unsigned number);
    int (*in_bcd)(); // whether the values are decimal digits
};

extern const rtc_operations rtc_ops;

// What register `number` of the chip reads when `seconds` have passed on the board's counter.
u8 clock_chip_register(unsigned number, u32 seconds);
