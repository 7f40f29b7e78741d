// The on-chip registers that more than one driver uses.
#pragma once

#include "cpu_board/io.h"

namespace clock_supply {
constexpr device_register<u16> units{0x0b000060};
constexpr u16 touch_panel = 0x0001;
constexpr u16 serial = 0x0102;
} // namespace clock_supply

// The general-purpose I/O unit.
namespace giu {
constexpr device_register<u16> direction_low{0x0b000100};
constexpr device_register<u16> direction_high{0x0b000102};
constexpr device_register<u16> pins_low{0x0b000104};
constexpr device_register<u16> pins_high{0x0b000106};
constexpr device_register<u16> output_low{0x0b00011c};
constexpr u16 serial_power = 0x0400;
} // namespace giu
