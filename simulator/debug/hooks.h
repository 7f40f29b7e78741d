// Actions that run when the kernel enters one of its functions, before its first instruction.
#pragma once

#include "cpu/cpu.h"
#include "debug/image.h"

#include <list>
#include <unordered_map>

namespace sim {

class Hooks {
public:
    Hooks(Cpu& cpu, const Image& kernel) : cpu_(cpu), kernel_(kernel) {}

    // False if the image has no such function.
    bool on_entry(std::string_view function, const std::function<void()>& action)
    {
        bool found = false;
        for (const Symbol* symbol : kernel_.named(function)) {
            if (!symbol->is_code)
                continue;
            actions_[symbol->address].push_back(action);
            cpu_.watch_arrival(symbol->address);
            found = true;
        }
        return found;
    }

    // Also for an address that is not a function's.
    void on_arrival(u32 address, const std::function<void()>& action)
    {
        actions_[address].push_back(action);
        cpu_.watch_arrival(address);
    }

    void arrived()
    {
        if (const auto entry = actions_.find(cpu_.pc()); entry != actions_.end())
            for (const auto& action : entry->second)
                action();
    }

private:
    Cpu& cpu_;
    const Image& kernel_;
    std::unordered_map<u32, std::list<std::function<void()>>> actions_;
};

} // namespace sim
