// The two-level interrupt control unit. Lines are numbered as the kernel does: 0-7 are the
// processor's inputs, 8-23 the bits of level 1 and 24-39 those of level 2. All are level-triggered.
#pragma once

#include "cpu/cpu.h"

namespace sim {

namespace line {
constexpr unsigned cascade = 2;
constexpr unsigned timer_input = 3;
constexpr unsigned first_of_unit = 8;
constexpr unsigned timer = 10; // reaches the processor on timer_input, not through the cascade
constexpr unsigned touch_panel = 13;
constexpr unsigned disk = 16;
constexpr unsigned uart = 17;
constexpr unsigned first_network_card = 18; // and 19
constexpr unsigned first_peer_port = 21;    // and 22
constexpr unsigned last = 39;
} // namespace line

class InterruptUnit final : Device {
public:
    static constexpr u32 level1_status = 0x0b000080;
    static constexpr u32 level1_mask = 0x0b00008c;
    static constexpr u32 level2_status = 0x0b000200;
    static constexpr u32 level2_mask = 0x0b000206;

    InterruptUnit(Bus& bus, Cpu& cpu);

    void set_line(unsigned number, bool level);
    void force_line(unsigned number, Drive how);

private:
    u32 read(u32 address, unsigned size) override;
    void write(u32 address, unsigned size, u32 value) override;

    u32 raised() const { return sources_ | forced_.raised(); }
    void drive_processor();

    Cpu& cpu_;
    u32 sources_ = 0; // level 1 in the low half, level 2 in the high half; so are the next two
    u32 enabled_ = 0;
    ForcedLines forced_;
    Drive forced_cascade_ = Drive::off;
};

} // namespace sim
