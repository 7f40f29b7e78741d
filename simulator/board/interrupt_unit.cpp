/*
 * Combines the interrupt lines of the units into two inputs of the processor. Real and forced
 * lines are merged and masked in `drive_processor`, which must run after each change to the
 * sources, the masks or the forced lines. The status registers show lines before masking.
 */
#include "board/interrupt_unit.h"

namespace sim {

namespace {

constexpr unsigned level2_shift = 16;
constexpr u32 level1_bits = 0xffff;

constexpr u32 bit_of(unsigned number)
{
    return 1U << (number - line::first_of_unit);
}

} // namespace

InterruptUnit::InterruptUnit(Bus& bus, Cpu& cpu) : cpu_(cpu)
{
    for (u32 address : {level1_status, level1_mask, level2_status, level2_mask})
        bus.attach(address, sizeof(u16), *this);
}

void InterruptUnit::set_line(unsigned number, bool level)
{
    assign_bits(sources_, bit_of(number), level);
    drive_processor();
}

// The cascade is remembered here because `drive_processor` recomputes that input each time. Other
// lines below 8 bypass the unit.
void InterruptUnit::force_line(unsigned number, Drive how)
{
    if (number == line::cascade)
        forced_cascade_ = how;
    else if (number < line::first_of_unit)
        cpu_.force_input(number, how);
    else
        forced_.drive(bit_of(number), how);
    drive_processor();
}

void InterruptUnit::drive_processor()
{
    const u32 pending = raised() & enabled_;
    cpu_.set_input(line::timer_input, pending & bit_of(line::timer));
    cpu_.set_input(line::cascade, pending & ~bit_of(line::timer) || forced_cascade_ != Drive::off);
}

u32 InterruptUnit::read(u32 address, unsigned)
{
    switch (address) {
    case level1_status:
        return raised() & level1_bits;
    case level1_mask:
        return enabled_ & level1_bits;
    case level2_status:
        // Nobody masks the cascade; a dispatcher that has got this far has looked everywhere.
        if (forced_cascade_ == Drive::until_masked)
            force_line(line::cascade, Drive::off);
        return raised() >> level2_shift;
    default:
        return enabled_ >> level2_shift;
    }
}

void InterruptUnit::write(u32 address, unsigned, u32 value)
{
    const u32 before = enabled_;
    if (address == level1_mask)
        enabled_ = (enabled_ & ~level1_bits) | (value & level1_bits);
    else if (address == level2_mask)
        enabled_ = (enabled_ & level1_bits) | value << level2_shift;
    // Forced lines must learn of the new mask before the inputs are worked out again, since some
    // last only until masked.
    forced_.mask_changed(before, enabled_);
    drive_processor();
}

} // namespace sim
