// The speaker of the PC-style timer ports, for the bell and for tones.

#include "console_core.h"
#include "cpu_board/io.h"

namespace {

constexpr unsigned TIMER_FREQUENCY = 1193180;
constexpr unsigned LOWEST_PITCH = 21, HIGHEST_PITCH = 32766;
constexpr unsigned COUNTER_PORT = 0x42, CONTROL_PORT = 0x43, GATE_PORT = 0x61;
constexpr u8 GATE_BITS = 0x03;
constexpr u8 SQUARE_WAVE = 0xb6;

timer_entry speaker_timer = {.function = [](void*) { speaker_off(); }};

} // namespace

void (*sound_maker)(unsigned hz, unsigned ticks) = speaker_tone;

void speaker_off()
{
    interrupt_guard masked;
    write_port(GATE_PORT, read_port(GATE_PORT) & ~GATE_BITS);
}

void speaker_tone(unsigned hz, unsigned ticks)
{
    // 440 hz gives 2711, and the lowest pitch gives 56818, which still fits the two bytes sent
    // below. A pitch out of range, zero included, gives 0, which means silence.
    unsigned count = hz >= LOWEST_PITCH && hz <= HIGHEST_PITCH ? TIMER_FREQUENCY / hz : 0;
    interrupt_guard masked;
    // Otherwise the stop left pending by an earlier tone would cut this one short.
    del_timer(speaker_timer);
    if (!count) {
        speaker_off();
        return;
    }
    write_port(GATE_PORT, read_port(GATE_PORT) | GATE_BITS);
    write_port(CONTROL_PORT, SQUARE_WAVE);
    write_port(COUNTER_PORT, static_cast<u8>(count));
    write_port(COUNTER_PORT, static_cast<u8>(count >> 8));
    // With zero ticks the tone lasts until another call changes or stops it.
    if (ticks)
        mod_timer(speaker_timer, jiffies + ticks);
}
