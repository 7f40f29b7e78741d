// Interrupt lines that a script drives in place of a device.
#pragma once

#include "support/types.h"

namespace sim {

enum class Drive { off, on, until_masked };

class ForcedLines {
public:
    u32 raised() const { return raised_; }

    void drive(u32 lines, Drive how)
    {
        assign_bits(raised_, lines, how != Drive::off);
        assign_bits(until_masked_, lines, how == Drive::until_masked);
    }

    void mask_changed(u32 before, u32 after) { raised_ &= ~(until_masked_ & before & ~after); }

private:
    u32 raised_ = 0;
    u32 until_masked_ = 0;
};

} // namespace sim
