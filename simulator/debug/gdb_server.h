// Serves gdb's remote protocol: registers, memory, breakpoints, watchpoints and stepping. Simulated
// time stands still while the guest is stopped, and breakpoints never touch its memory. A
// watchpoint stops the guest before the load or store that touches it, as the processor's own
// watch exception does, and says which address it was; gdb then steps over the access itself.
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
    // Numbered as gdb's Z packets number them.
    enum class Watch : u32 { write = 2, read, access };

    struct Watchpoint {
        u32 address;
        u32 length;
        Watch kind;
        auto operator<=>(const Watchpoint&) const = default;
    };

    std::optional<std::string> watch_hit() const;
    std::optional<std::string> watch_hit_by(u32 pc) const;
    std::string change_point(bool insert, u32 type, u32 address, u32 length);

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
    std::set<Watchpoint> watchpoints_;
    std::string stop_reply_;    // why the guest stopped, once it has
    bool just_resumed_ = false; // the access that stopped it is not stopped at again
};

} // namespace sim
