// What a read of the touch panel returns.
#pragma once

#include "lib/types.h"

constexpr unsigned TPANEL_MINOR = 11;

struct tpanel_event {
    static constexpr u16 pen_change = 0x8000;
    static constexpr u16 pen_down = 0x4000;

    u16 state; // the two bits above, or the pressure of a sample
    u16 x;
    u16 y;
};
static_assert(sizeof(tpanel_event) == 6);
