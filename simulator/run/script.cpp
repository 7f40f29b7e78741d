#include "run/script.h"

namespace sim {

void Script::run(Line line)
{
    while (!line.empty()) {
        const Step step = std::move(line.front());
        line.pop_front();
        if (step.wait_until)
            return resume_at(step.wait_until(), std::move(line));
        if (!step.act)
            return listeners_.push_back({step.wait_for_text, "", std::move(line)});
        step.act();
    }
}

void Script::resume_at(Time when, Line line)
{
    clock_.schedule(when, [this, line = std::move(line)]() mutable { run(std::move(line)); });
}

// The line goes on after the store that sent the letter, not in the middle of it.
void Script::console_output(char letter)
{
    for (Listener& listener : listeners_) {
        if (listener.heard.size() == listener.wanted.size())
            listener.heard.erase(0, 1);
        listener.heard += letter;
        if (listener.heard == listener.wanted)
            resume_at(clock_.now, std::move(listener.rest));
    }
    listeners_.remove_if(
        [](const Listener& listener) { return listener.heard == listener.wanted; });
}

} // namespace sim
