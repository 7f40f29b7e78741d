// Follows the kernel's calls of `schedule`, for two ends: to skip the time in which the idle task
// would only spin, and to know where every other task went to sleep.
#pragma once

#include "debug/backtrace.h"
#include "debug/hooks.h"

namespace sim {

class TaskWatch {
public:
    TaskWatch(Cpu& cpu, Clock& clock, Hooks& hooks, const Names& names);

    void exception_taken() { quiet_calls_ = 0; }
    void list_sleepers(Log& log);

private:
    void schedule_called();

    Cpu& cpu_;
    Clock& clock_;
    const Names& names_;
    std::optional<u32> idle_task_;
    unsigned quiet_calls_ = 0;
    std::map<u32, Frame> last_calls_; // by task block
};

} // namespace sim
