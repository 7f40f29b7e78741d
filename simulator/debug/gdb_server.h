// Serves gdb's remote protocol: registers, memory, breakpoints and stepping. Simulated time stands
// still while the guest is stopped, and breakpoints never touch its memory.
#pragma once

#include "cpu/cpu.h"
#include "debug/gdb_link.h"

#include <set>

namespace sim {

class GdbServer {
public:
    // The guest starts out stopped.
    GdbServer(Cpu& cpu, Clock& clock, GdbLink link, std::function<void()> kill);

    void before_instruction();
    void run_ended(int exit_code);

private:
    enum class State { fresh, running, stepping, detached };

    void serve();
    std::string answer(const std::string& packet);
    std::string read_registers() const;
    std::string write_register(u32 number, u32 value);
    std::string read_memory(u32 address, u32 size);
    std::string write_memory(u32 address, const std::string& digits);

    Cpu& cpu_;
    GdbLink link_;
    std::function<void()> kill_;
    State state_ = State::fresh;
    std::set<u32> breakpoints_;
};

} // namespace sim
