// One run: a board with an image in it, and everything that watches or disturbs it from outside.
#pragma once

#include "board/board.h"
#include "debug/bottom_half_watch.h"
#include "debug/crash_watch.h"
#include "debug/failing_calls.h"
#include "debug/gdb_server.h"
#include "debug/profile.h"
#include "debug/task_watch.h"
#include "debug/tracer.h"
#include "run/commands.h"
#include "run/network.h"

namespace sim {

namespace exit_code {
constexpr int success = 0;
constexpr int crash = 1;
constexpr int usage = 2;
constexpr int time_limit = 124;
} // namespace exit_code

struct Options {
    CpuOptions cpu;
    u32 ram_megabytes = 32;
    Time time_limit = never;
    std::vector<std::string> script;
    bool guest_commands = false;
    bool statistics = false;
    std::string disk;
    std::vector<NetworkLink> network; // the first for card 0
    std::string capture;
    std::string profile;
    std::string coverage;
    std::string user_symbols;
    std::string trace;
    u32 history = 0;
    u64 clock_seconds = 0; // what the elapsed-time counter holds at reset
    bool verbose = false;  // where each task is at the time limit
    std::string prompt;    // the guest's prompt, at which piped input is typed a line at a time
};

class Machine final : CpuObserver {
public:
    Machine(const Options& options, Image kernel, std::ostream& console, Log& log);

    // Gives the exit code.
    int run();
    // The first reason to stop decides the code.
    void stop(int code);

    void attach_debugger(GdbLink link);
    // Lets the terminal driver's own flow control hold typed input back.
    void obey_throttle();

    void report_position();
    void capture_output(bool on);
    int take_captured();

    // Each letter that the guest sends, whether it reaches the console or not.
    std::function<void(char)> on_output;
    Time last_output() const { return last_output_; }
    const Options& options() const { return options_; }

    Board& board() { return board_; }
    Log& log() { return log_; }
    Tracer& tracer() { return tracer_; }
    FailingCalls& failing_calls() { return failing_calls_; }
    Hooks& hooks() { return hooks_; }

private:
    void arrived() override { hooks_.arrived(); }
    void before_instruction() override;
    void exception_taken(const Exception& exception) override;
    void exception_returned() override
    {
        tracer_.exception_returned();
        bottom_halves_.exception_returned();
    }
    void duplicate_tlb_entry(u32 entry_hi) override;
    void shut_down(Shutdown how) override;
    std::optional<u32> guest_command(const std::string& line) override;

    void connect_cards(const std::vector<NetworkLink>& links);
    void transmitted(char letter);
    void check_vector(const Exception& exception);
    void time_is_up();
    void print_statistics(double host_seconds);
    void conclude(double host_seconds);

    const Options options_;
    const Image kernel_;
    std::ostream& console_;
    Log& log_;

    Board board_;
    Names names_;
    Hooks hooks_{board_.cpu, kernel_};
    TaskWatch tasks_{board_.cpu, board_.clock, hooks_, names_};
    CrashWatch crashes_;
    FailingCalls failing_calls_{board_.cpu, hooks_};
    BottomHalfWatch bottom_halves_{board_.cpu, hooks_};
    Tracer tracer_{board_.cpu, board_.clock, names_, log_};
    Script script_{board_.clock};
    Commands commands_{*this, board_};
    std::optional<Profile> profile_;
    std::optional<GdbServer> debugger_;
    std::vector<std::unique_ptr<TapLink>> taps_;

    std::optional<int> exit_code_;
    std::deque<u8> captured_;
    Time last_output_ = 0;
    bool capturing_ = false;
    bool duplicate_reported_ = false;
};

} // namespace sim
