// Prints what the processor does as it happens, each line starting with the time and current task.
#pragma once

#include "cpu/cpu.h"
#include "debug/names.h"

namespace sim {

struct TraceKinds {
    // From "exceptions,syscalls" and the like, or "off".
    static TraceKinds parse(const std::string& list);

    bool need_every_instruction() const { return calls || instructions; }

    bool exceptions = false;
    bool interrupts = false;
    bool syscalls = false;
    bool calls = false;
    bool instructions = false;
};

std::string exception_name(ExceptionCode code);

class Tracer {
public:
    Tracer(Cpu& cpu, const Clock& clock, const Names& names, Log& log)
        : cpu_(cpu), clock_(clock), names_(names), log_(log)
    {}

    void select(TraceKinds kinds);

    void before_instruction();
    void exception_taken(const Exception& exception);
    void exception_returned();
    void show_history(u64 count);

private:
    void say(const std::string& text);
    std::string describe(Transfer transfer) const;

    Cpu& cpu_;
    const Clock& clock_;
    const Names& names_;
    Log& log_;
    TraceKinds kinds_;
    u64 transfers_shown_ = 0;
    std::map<u32, u32> open_syscalls_; // their numbers, by the address they will return to
};

} // namespace sim
