// The touch-panel unit, with its mask register in the interrupt unit. A script moves the pen.
#pragma once

#include "board/interrupt_unit.h"

namespace sim {

class TouchPanel final : Device {
public:
    static constexpr u32 unit_mask = 0x0b00008e;
    static constexpr u32 control = 0x0b000122;
    static constexpr u32 interrupt = 0x0b000124;
    static constexpr u32 pages = 0x0b0002a0;     // samples 1-4 of page 0, then of page 1
    static constexpr u32 pressures = 0x0b0002bc; // sample 5 of page 0, then of page 1

    static constexpr u16 pen_is_down = 0x2000; // in `control`
    static constexpr u16 pen_changed = 0x0001; // in `interrupt`, as are the next two
    static constexpr u16 page_ready = 0x0008;
    static constexpr u16 only_page1 = 0x8010;
    static constexpr u16 largest_sample = 0x3ff;

    struct Sample {
        u16 x = 0;
        u16 y = 0;
        u16 pressure = 0;
    };

    TouchPanel(Bus& bus, InterruptUnit& interrupts);

    void move_pen(bool down);
    void deliver(Sample sample);
    void deliver(Sample page0, Sample page1);
    void raise(u16 causes);

private:
    u32 read(u32 address, unsigned size) override;
    void write(u32 address, unsigned size, u32 value) override;

    u16 sample_at(u32 address) const;
    void drive_line() { interrupts_.set_line(line::touch_panel, causes_ & enabled_); }

    InterruptUnit& interrupts_;
    u16 control_ = 0;
    u16 causes_ = 0;
    u16 enabled_ = 0;
    bool down_ = false;
    std::array<Sample, 2> pages_;
};

} // namespace sim
