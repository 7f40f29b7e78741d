#include "debug/task_watch.h"

namespace sim {

namespace {

// The first round after an interrupt may still find work; the second proves that there is none.
constexpr unsigned calls_in_two_rounds = 3;

} // namespace

// The boot task becomes the idle task, so any of these functions gives it away; the compiler may
// have inlined the others.
TaskWatch::TaskWatch(Cpu& cpu, Clock& clock, Hooks& hooks, const Names& names)
    : cpu_(cpu), clock_(clock), names_(names)
{
    for (const char* function : {"kernel_start", "idle_loop", "sys_idle"})
        hooks.on_entry(function,
                       [this] { idle_task_ = idle_task_.value_or(cpu_.r[reg::current_task]); });
    for (const char* function : {"schedule", "schedule_masked"})
        hooks.on_entry(function, [this] { schedule_called(); });
}

void TaskWatch::schedule_called()
{
    const u32 task = cpu_.r[reg::current_task];
    if (task != idle_task_) {
        last_calls_[task] = frame_at(cpu_, cpu_.pc());
        quiet_calls_ = 0;
    } else if (!cpu_.interrupts_enabled()) {
        quiet_calls_ = 0;
    } else if (quiet_calls_ + 1 < calls_in_two_rounds) {
        ++quiet_calls_;
    } else {
        clock_.skip_to_next_event();
    }
}

void TaskWatch::list_sleepers(Log& log)
{
    for (const auto& [task, frame] : last_calls_) {
        const Symbol* caller = names_.function_at(frame.ra - instruction_size);
        const bool has_exited = caller && caller->name.find("exit") != std::string::npos;
        if (task == cpu_.r[reg::current_task] || has_exited)
            continue;
        log.say(format("the task at %08x waits in", task));
        std::vector<u32> calls = backtrace(cpu_, names_, frame);
        calls.erase(calls.begin());
        names_.list(log, calls);
    }
}

} // namespace sim
