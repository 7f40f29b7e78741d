// Connects standard input to the serial line. On a terminal it also makes the line raw, watches for
// the keys that leave, and holds the guest to the wall clock. Input from a pipe or a file may be
// typed a line at each prompt, as someone would type it; once it is all typed and the guest has
// gone quiet, the run ends.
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
    void type_piped_input();
    void heard(char letter);
    bool quiet_for(Time span) const;

    Machine& machine_;
    std::ostream& console_;
    const bool interactive_;
    WallClock::time_point due_; // when the wall clock catches up with the guest
    const bool ends_when_quiet_;
    bool input_ended_ = false;
    bool escaped_ = false;
    std::string untyped_;   // read, and held for the next prompt
    std::string heard_;     // the guest's last letters, no more than the prompt has
    bool prompted_ = false; // since a line was last typed
    bool ever_prompted_ = false;
    // Lines typed that no prompt has followed yet. A line typed without a prompt, while a quiet
    // command runs, is read only after the prompt that follows that command, and is done only at
    // the prompt after that; one that a program reads instead is owed a prompt that never comes.
    std::size_t owed_prompts_ = 0;
    Time input_end_ = never;
};

} // namespace sim
