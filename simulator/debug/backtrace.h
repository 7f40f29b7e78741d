// Walks a stack by reading each function's prologue, so it needs neither frame pointers nor tables.
#pragma once

#include "cpu/cpu.h"
#include "debug/names.h"

namespace sim {

struct Frame {
    u32 pc;
    u32 sp;
    u32 ra;
};

inline Frame frame_at(const Cpu& cpu, u32 pc)
{
    return {pc, cpu.r[reg::sp], cpu.r[reg::ra]};
}

// The frame's own address, then the calls that led to it.
std::vector<u32> backtrace(Cpu& cpu, const Names& names, Frame frame);

} // namespace sim
