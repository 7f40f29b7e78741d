// Adds names and source lines to the kernel's own reports of an Oops or a panic, once these have
// come out on the console, and ends the run when a panic has nothing more to say. A kernel that can
// no longer get anywhere (it spins with interrupts off, or takes the same fault again and again
// without returning to a program) is ended as if it had panicked.
#pragma once

#include "debug/backtrace.h"
#include "debug/hooks.h"

namespace sim {

class CrashWatch {
public:
    CrashWatch(Cpu& cpu, Clock& clock, Hooks& hooks, const Image& kernel, const Names& names,
               Log& log, std::function<void()> end_run);

    bool has_panicked() const { return !panic_calls_.empty(); }

    void exception_taken(const Exception& exception);
    void console_output(char letter);

    // Says what is still unsaid at the end of a run that went wrong.
    void conclude();

private:
    void watch_for_wedging();
    void wedged(const char* how, const Frame& frame);
    void die_entered();
    void panic_entered();
    void console_line();
    void report_oops();
    void show_unprinted_log();
    bool is_spinning();
    bool interrupts_off();
    std::string text_of(std::string_view variable);

    Cpu& cpu_;
    Clock& clock_;
    const Image& kernel_;
    const Names& names_;
    Log& log_;
    std::function<void()> end_run_;

    std::optional<Frame> kernel_fault_; // if the last fault was the kernel's own
    std::vector<u32> fault_calls_;
    std::vector<u32> traced_addresses_;
    std::vector<u32> panic_calls_;
    std::vector<u32> wedge_calls_;
    std::optional<std::pair<Exception, u32>> repeated_fault_; // with its bad address
    unsigned repeats_ = 0;
    std::string line_;
    bool console_spoke_ = false;
    bool panic_printed_ = false;
};

} // namespace sim
