/*
 * Derives an elapsed-time counter and a periodic timer from simulated time, with no work for each
 * tick. Reading the counter converts the current time and adds the starting count. Writing either
 * half of the interval arms an alarm, and each expiry raises the interrupt line and arms the next.
 * The line stays up until the guest writes the timer bit.
 */
#include "board/real_time_clock.h"

namespace sim {

namespace {

constexpr u64 counts_per_second = RealTimeClock::counts_per_second;

// Whole seconds and the remainder are converted apart, so that the product does not overflow for
// long times. The result rounds down: 1.5 seconds give 32768 + 16384 = 49152.
u64 count_at(Time time)
{
    return time / second * counts_per_second + time % second * counts_per_second / second;
}

// Rounds up, the opposite of `count_at`; otherwise the alarm could fire while the counter still
// showed one count less.
Time time_of(u64 count)
{
    const u64 fraction = count % counts_per_second * second;
    return count / counts_per_second * second +
           (fraction + counts_per_second - 1) / counts_per_second;
}

} // namespace

RealTimeClock::RealTimeClock(Bus& bus, Clock& clock, InterruptUnit& interrupts)
    : clock_(clock), interrupts_(interrupts), alarm_(clock, [this] {
          set_expired(true);
          count_down_from(expiry_);
      })
{
    bus.attach(elapsed, 3 * sizeof(u16), *this);
    bus.attach(interval_low, 2 * sizeof(u16), *this);
    bus.attach(interrupt, sizeof(u16), *this);
}

void RealTimeClock::count_down_from(u64 count)
{
    // From count 100 with an interval of 32768, expiries fall at 32868, 65636 and so on. An
    // interval of 0 stops the timer.
    expiry_ = count + interval_;
    if (interval_)
        alarm_.set(time_of(expiry_));
    else
        alarm_.cancel();
}

void RealTimeClock::set_expired(bool expired)
{
    expired_ = expired;
    interrupts_.set_line(line::timer, expired);
}

u32 RealTimeClock::read(u32 address, unsigned)
{
    if (address >= interrupt)
        return expired_ ? timer1_bit : 0;
    if (address >= interval_low)
        return interval_ >> 8 * (address - interval_low);
    // The shift is 0, 16 or 32, and must come before the cut to 32 bits or the third register
    // would be lost.
    return u32((start_ + count_at(clock_.now)) >> 8 * (address - elapsed));
}

void RealTimeClock::write(u32 address, unsigned, u32 value)
{
    if (address == interrupt && value & timer1_bit) {
        set_expired(false);
    } else if (address == interval_low || address == interval_high) {
        // The high half keeps only 8 bits, so the interval has 24: 0x12 and 0x3456 make 0x123456.
        interval_ = address == interval_low ? (interval_ & 0xffff0000) | u16(value)
                                            : u8(value) << 16 | u16(interval_);
        count_down_from(count_at(clock_.now));
    }
}

} // namespace sim
