// The tick, from timer 1 of the real-time-clock unit. The board has no finer clock and none that
// runs while it is off, so time moves in ticks and starts from the same moment at every boot.

#include "cpu_board/clock.h"

#include "core/clock.h"
#include "cpu_board/interrupts.h"
#include "cpu_board/io.h"
#include "cpu_board/irq.h"
#include "cpu_board/machine.h"
#include "lib/compiler.h"

namespace {

namespace rtc {
constexpr unsigned frequency = 32768;
constexpr device_register<u16> timer1_low{0x0b0000d0};
constexpr device_register<u16> timer1_high{0x0b0000d2};
constexpr device_register<u16> interrupts{0x0b0001de}; // writing a bit acknowledges it
constexpr u16 timer1_interrupt = 1U << 1;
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

BOOT_CODE void board_tick_init()
{
    xtime = {.seconds = SECONDS_AT_BOOT, .microseconds = 0};
    rtc::timer1_low.write(divide_up(rtc::frequency, HZ));
    rtc::timer1_high.write(0);
    irq_attach_action(irq_line::timer, timer_action);
}

void do_gettimeofday(time_value& now)
{
    interrupt_guard masked;
    now = xtime;
    if (lost_ticks)
        now.microseconds += MICROSECONDS_PER_TICK;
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
