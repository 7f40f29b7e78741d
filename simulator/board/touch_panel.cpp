/*
 * Shows pen state and position samples to the guest through registers and one interrupt line. A
 * script moves the pen or delivers samples, which stores the data and then adds cause bits. The
 * guest reads the samples, computed on the spot from the stored pages, and clears the causes by
 * writing. Each change of causes or mask ends by setting the line again.
 */
#include "board/touch_panel.h"

namespace sim {

namespace {

constexpr u32 samples_per_page = 4;
constexpr u16 sample_valid = 0x8000;

} // namespace

TouchPanel::TouchPanel(Bus& bus, InterruptUnit& interrupts) : interrupts_(interrupts)
{
    for (u32 address : {unit_mask, control, interrupt})
        bus.attach(address, sizeof(u16), *this);
    bus.attach(pages, 2 * samples_per_page * sizeof(u16), *this);
    bus.attach(pressures, 2 * sizeof(u16), *this);
}

void TouchPanel::move_pen(bool down)
{
    down_ = down;
    raise(pen_changed);
}

void TouchPanel::deliver(Sample sample)
{
    // One sample fills both pages, so a guest that reads either finds it.
    pages_ = {sample, sample};
    raise(page_ready | only_page1);
}

void TouchPanel::deliver(Sample page0, Sample page1)
{
    pages_ = {page0, page1};
    raise(page_ready);
}

void TouchPanel::raise(u16 causes)
{
    // Causes add up until the guest clears them, masked or not.
    causes_ |= causes;
    drive_line();
}

// Each axis is measured in both directions, which gives the two samples in the middle.
u16 TouchPanel::sample_at(u32 address) const
{
    if (address >= pressures)
        return pages_[(address - pressures) / sizeof(u16)].pressure;
    // Ten bytes past `pages` is number 5: page 1, second sample.
    const u32 number = (address - pages) / sizeof(u16);
    const Sample& page = pages_[number / samples_per_page];
    // Each pair adds up to 1023, so x = 300 reads as 300 and 723; y comes mirrored first.
    // Coordinates above 1023 would go negative and wrap.
    const int samples[] = {page.x, largest_sample - page.x, largest_sample - page.y, page.y};
    return u16(samples[number % samples_per_page]);
}

u32 TouchPanel::read(u32 address, unsigned)
{
    switch (address & ~1U) {
    case unit_mask:
        return enabled_;
    case control:
        return control_ | (down_ ? pen_is_down : 0);
    case interrupt:
        return causes_;
    // What remains is a sample, marked valid even before the first delivery.
    default:
        return sample_valid | sample_at(address);
    }
}

void TouchPanel::write(u32 address, unsigned, u32 value)
{
    // A 1 written to `interrupt` clears that cause, and clearing `page_ready` takes `only_page1`
    // along: writing 0x0008 clears 0x8018. The pen bit is kept out of `control_` because reads
    // supply it from `down_`.
    if (address == unit_mask)
        enabled_ = u16(value);
    else if (address == control)
        control_ = u16(value & ~pen_is_down);
    else if (address == interrupt)
        assign_bits(causes_, value & page_ready ? value | only_page1 : value, false);
    // Unmasking a cause that is already pending raises the line here.
    drive_line();
}

} // namespace sim
