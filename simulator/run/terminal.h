// Connects standard input to the serial line. On a terminal it also makes the line raw, watches for
// the keys that leave, and holds the guest to the wall clock.
#pragma once

#include "run/machine.h"

#include <chrono>

namespace sim {

class Terminal {
public:
    Terminal(Machine& machine, std::ostream& console);
    Terminal(const Terminal&) = delete;
    ~Terminal();

private:
    using WallClock = std::chrono::steady_clock;

    void attend();
    std::chrono::milliseconds lead_over_wall_clock();
    std::string read_input(std::chrono::milliseconds patience);
    void key_pressed(char key);

    Machine& machine_;
    std::ostream& console_;
    const bool interactive_;
    WallClock::time_point due_; // when the wall clock catches up with the guest
    bool input_ended_ = false;
    bool escaped_ = false;
};

} // namespace sim
