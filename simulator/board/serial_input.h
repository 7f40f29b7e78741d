// The far end of the serial line: input that waits its turn, one character per character time, and
// never overruns the UART's FIFO.
#pragma once

#include "board/uart.h"

#include <string_view>

namespace sim {

class SerialInput {
public:
    SerialInput(Clock& clock, Uart& uart);

    // Waits until the guest listens, as someone at a terminal would.
    void type(std::string_view text);
    // Waits only for room in the FIFO.
    void send(Uart::Character character);

    // The guest has no room for more typing, or has room again.
    void throttle(bool on) { throttled_ = on; }

    std::size_t waiting() const { return typed_.size() + sent_.size(); }

private:
    void settings_changed(const Uart::Settings& before);
    bool guest_listens() const;
    void start();
    void deliver();

    Clock& clock_;
    Uart& uart_;
    Alarm alarm_;
    std::deque<u8> typed_;
    std::deque<Uart::Character> sent_;
    Time settled_ = never;
    bool throttled_ = false;
};

} // namespace sim
