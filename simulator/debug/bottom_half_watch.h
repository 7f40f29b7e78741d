// Follows each run of bottom halves, so that the processor can tell how far below the code it
// interrupted such a run takes the kernel stack. With the deepest point at which an interrupt could
// have come, that bounds a receive on top of the deepest system call, whether or not the two ever
// met in the run.
#pragma once

#include "debug/hooks.h"

#include <set>

namespace sim {

class BottomHalfWatch {
public:
    BottomHalfWatch(Cpu& cpu, Hooks& hooks) : cpu_(cpu), hooks_(hooks)
    {
        for (const char* entry : {"run_due_bottom_halves", "run_bottom_halves"})
            hooks_.on_entry(entry, [this] { entered(); });
    }

    // An interrupt of kernel code leaves the interrupted stack pointer as the base of the bottom
    // halves that run on its way out, until it returns there. The TLB's faults inside its handler
    // leave it be.
    void exception_taken(const Exception& exception)
    {
        if (exception.code == ExceptionCode::interrupt && !exception.from_user)
            interrupted_sp_ = cpu_.r[reg::sp];
        else if (exception.from_user)
            interrupted_sp_ = 0;
    }

    void exception_returned()
    {
        if (cpu_.r[reg::sp] == interrupted_sp_)
            interrupted_sp_ = 0;
    }

private:
    static constexpr u32 longest_way_in = 1024; // from the interrupted code to the bottom halves

    void entered()
    {
        if (cpu_.in_bottom_half())
            return;
        const u32 sp = cpu_.r[reg::sp];
        const bool interrupted = interrupted_sp_ > sp && interrupted_sp_ - sp < longest_way_in;
        cpu_.begin_bottom_half(interrupted ? interrupted_sp_ : sp);
        interrupted_sp_ = 0;
        if (const u32 back = cpu_.r[reg::ra]; returns_.insert(back).second)
            hooks_.on_arrival(back, [this] {
                if (cpu_.ends_bottom_half())
                    cpu_.end_bottom_half();
            });
    }

    Cpu& cpu_;
    Hooks& hooks_;
    std::set<u32> returns_;
    u32 interrupted_sp_ = 0;
};

} // namespace sim
