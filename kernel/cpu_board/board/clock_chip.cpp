// A clock chip, imitated from the elapsed-time counter of the real-time-clock unit. The board keeps
// no calendar, so the time of day runs from reset and the date is always the same. Nothing in the
// kernel reads it; the board's set-up only installs it.

#include "clock_chip.h"

#include "cpu_board/io.h"

namespace {

namespace rtc {
constexpr device_register<u16> elapsed_low{0x0b0000c0};
constexpr device_register<u16> elapsed_high{0x0b0000c2};
constexpr unsigned low_second_bit = 15;  // the counter runs at 32.768 kHz
constexpr u32 seconds_per_high_step = 2; // the low half holds 65536 counts
} // namespace rtc

namespace chip_register {
enum : unsigned { seconds = 0, minutes = 2, hours = 4, weekday = 6, day = 7, month = 8, year = 9 };
} // namespace chip_register

constexpr u32 SIXTY = 60;

// The day that the chip always shows.
constexpr struct {
    u8 weekday = 6, day = 23, month = 7, year = 99;
} FIXED_DATE;

u32 elapsed_seconds()
{
    return rtc::seconds_per_high_step * rtc::elapsed_high.read() +
           (rtc::elapsed_low.read() >> rtc::low_second_bit);
}

u8 read_register(unsigned number)
{
    return clock_chip_register(number, elapsed_seconds());
}

void write_register(u8, unsigned) {}

int in_bcd()
{
    return 0;
}

} // namespace

u8 clock_chip_register(unsigned number, u32 seconds)
{
    using namespace chip_register;
    switch (number) {
    case chip_register::seconds:
        return seconds % SIXTY;
    case minutes:
        return seconds / SIXTY % SIXTY;
    case hours: // also modulo 60
        return seconds / (SIXTY * SIXTY) % SIXTY;
    case weekday:
        return FIXED_DATE.weekday;
    case day:
        return FIXED_DATE.day;
    case month:
        return FIXED_DATE.month;
    case year:
        return FIXED_DATE.year;
    default:
        return 0;
    }
}

constinit const rtc_operations rtc_ops = {
    .read = read_register,
    .write = write_register,
    .in_bcd = in_bcd,
};
