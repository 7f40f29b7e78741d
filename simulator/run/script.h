// Runs script lines side by side, each as far as its next wait for a time or for console text.
#pragma once

#include "support/clock.h"

#include <deque>
#include <list>
#include <string>

namespace sim {

// A command either acts at once or makes the rest of its line wait.
struct Step {
    std::function<void()> act = {};
    std::function<Time()> wait_until = {};
    std::string wait_for_text = {};
};

using Line = std::deque<Step>;

class Script {
public:
    explicit Script(Clock& clock) : clock_(clock) {}

    void run(Line line);
    void console_output(char letter);

private:
    struct Listener {
        std::string wanted;
        std::string heard; // the last letters, no more than are wanted
        Line rest;
    };

    void resume_at(Time when, Line line);

    Clock& clock_;
    std::list<Listener> listeners_;
};

} // namespace sim
