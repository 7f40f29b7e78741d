// The real-time-clock unit: the elapsed-time counter and timer 1, both counting at 32.768 kHz.
#pragma once

#include "board/interrupt_unit.h"

namespace sim {

class RealTimeClock final : Device {
public:
    static constexpr u32 elapsed = 0x0b0000c0; // three registers, low bits first
    static constexpr u32 interval_low = 0x0b0000d0;
    static constexpr u32 interval_high = 0x0b0000d2;
    static constexpr u32 interrupt = 0x0b0001de;
    static constexpr u32 timer1_bit = 2;

    RealTimeClock(Bus& bus, Clock& clock, InterruptUnit& interrupts);

    // The counter runs on a battery of its own, so at reset it holds what it had reached before.
    void set_seconds(u64 seconds) { start_ = seconds * counts_per_second; }

    static constexpr u64 counts_per_second = 32768;

private:
    u32 read(u32 address, unsigned size) override;
    void write(u32 address, unsigned size, u32 value) override;

    void count_down_from(u64 count);
    void set_expired(bool expired);

    Clock& clock_;
    InterruptUnit& interrupts_;
    Alarm alarm_;
    u64 start_ = 0; // counts before reset
    u32 interval_ = 0;
    u64 expiry_ = 0; // in counts, so that the period does not drift by rounding
    bool expired_ = false;
};

} // namespace sim
