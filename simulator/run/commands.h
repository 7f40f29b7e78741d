// The script language: what each command does to the machine, and the values it can ask for.
// A line is checked whole when it is read, so a mistake never waits for its turn to show.
#pragma once

#include "run/script.h"
#include "run/words.h"

#include <utility>

namespace sim {

class Machine;
struct Board;

class Commands {
public:
    Commands(Machine& machine, Board& board);

    Line compile(const std::string& text);

    // What the last `get` found, or 0; forgets it.
    u32 take_answer() { return std::exchange(answer_, 0); }
    void print(const std::string& name);

private:
    using Action = std::function<void()>;
    using Value = std::function<s64()>;

    void compile_command(Words& words, Line& line);
    std::optional<Action> serial_command(Words& words);
    std::optional<Action> fault_command(Words& words);
    std::optional<Action> report_command(Words& words);
    Action send_command(Words& words);
    Action uart_command(Words& words);
    Action pen_command(Words& words);
    Action disk_command(Words& words);
    Action net_command(Words& words);
    Action fail_command(Words& words);
    std::string value_name(Words& words) const;
    void count_calls(const std::string& function);

    Machine& machine_;
    Board& board_;
    std::map<std::string, Value> values_;
    u32 answer_ = 0;
    u32 marks_ = 0;
    std::map<std::string, u32> calls_; // of the functions that `count` watches
};

} // namespace sim
