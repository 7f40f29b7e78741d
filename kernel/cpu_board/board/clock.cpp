// The tick, from timer 1 of the real-time-clock unit. The board has no finer clock, so time moves
// in ticks. It starts from the unit's elapsed-time counter, which keeps counting while the rest is
// off, when that has been set to the seconds since 1970; a counter that has never been set starts
// the clock from the same moment at every boot.

#include "cpu_board/clock.h"

#include "core/clock.h"
#include "cpu_board/interrupts.h"
#include "cpu_board/io.h"
#include "cpu_board/irq.h"
#include "cpu_board/machine.h"
#include "lib/compiler.h"

#include <limits>

namespace {

namespace rtc {
constexpr unsigned frequency = 32768;
constexpr device_register<u16> timer1_low{0x0b0000d0};
constexpr device_register<u16> timer1_high{0x0b0000d2};
constexpr device_register<u16> interrupts{0x0b0001de}; // writing a bit acknowledges it
constexpr u16 timer1_interrupt = 1U << 1;
constexpr device_register<u16> elapsed_low{0x0b0000c0}; // 48 bits of counts, low half-word first
constexpr device_register<u16> elapsed_middle{0x0b0000c2};
constexpr device_register<u16> elapsed_high{0x0b0000c4};
constexpr unsigned count_bits_below_seconds = 15;
constexpr unsigned half_word_bits = 16;
} // namespace rtc

constexpr s32 SECONDS_AT_BOOT = -94'504'500;
constexpr s32 UNSYNCHRONISED_ERROR = 512'000; // microseconds

void tick_interrupt(unsigned, void*, entry_frame& frame)
{
    rtc::interrupts.write(rtc::timer1_interrupt);
    clock_tick(frame);
}

constinit irq_handler_link timer_action{
    .handler = tick_interrupt, .flags = irq_flag::fast, .name = "timer"};

} // namespace

// The seconds that the elapsed-time counter holds, read again if it carried between the halves.
BOOT_CODE u64 counted_seconds()
{
    u16 high = 0, middle = 0, low = 0;
    do {
        high = rtc::elapsed_high.read();
        middle = rtc::elapsed_middle.read();
        low = rtc::elapsed_low.read();
    } while (high != rtc::elapsed_high.read() || middle != rtc::elapsed_middle.read());
    const u64 counts =
        u64{high} << (2 * rtc::half_word_bits) | u64{middle} << rtc::half_word_bits | low;
    return counts >> rtc::count_bits_below_seconds;
}

// Less than this has passed since reset only on a counter that nobody set.
constexpr u64 SET_COUNTER_SECONDS = 365LL * 24 * 60 * 60;

BOOT_CODE void board_tick_init()
{
    const u64 counted = counted_seconds();
    const bool counter_set =
        counted >= SET_COUNTER_SECONDS && counted <= u64{std::numeric_limits<s32>::max()};
    xtime = {.seconds = counter_set ? static_cast<s32>(counted) : SECONDS_AT_BOOT,
             .microseconds = 0};
    rtc::timer1_low.write(divide_up(rtc::frequency, HZ));
    rtc::timer1_high.write(0);
    irq_attach_action(irq_line::timer, timer_action);
}

void do_gettimeofday(time_value& now)
{
    interrupt_guard masked;
    now = xtime;
    // However many ticks are pending, one; and only what it will really add, so that the reading
    // never goes back once the tick has come.
    if (lost_ticks)
        now.microseconds += next_tick_length();
    if (now.microseconds >= MICROSECONDS_PER_SECOND) {
        now.microseconds -= MICROSECONDS_PER_SECOND;
        now.seconds = static_cast<s32>(now.seconds + 1U);
    }
}

void set_wall_clock(time_value time)
{
    interrupt_guard masked;
    xtime = time;
    ntp_state = clock_state::error;
    ntp_maxerror = ntp_esterror = UNSYNCHRONISED_ERROR;
}

// Written out, and kept out of line, so that a round takes the same time for every caller.
[[gnu::noinline]] void delay_loop(u32 loops)
{
    asm volatile(".set push\n.set noreorder\n1: bnez %0, 1b\n addiu %0, -1\n.set pop"
                 : "+r"(loops));
}
