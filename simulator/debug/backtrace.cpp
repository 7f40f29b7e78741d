/*
 * Unwinds a stack from the code alone. backtrace() has read_prologue() decode the instructions
 * from the function's start up to the point reached, then uses the frame size and saved return
 * address found there to step to the caller. The walk ends in code that handles an exception's
 * entry, at a return address that is zero or unreadable, or at most_frames.
 */
#include "debug/backtrace.h"

namespace sim {

namespace {

constexpr std::size_t most_frames = 40;
constexpr unsigned exception_scratch = 26; // only the code at an exception's entry uses it
constexpr u32 call_and_delay_slot = 2 * instruction_size;

struct Prologue {
    u32 frame_size = 0;
    std::optional<u32> return_address_offset;
    bool enters_from_exception = false;
};

Prologue read_prologue(Cpu& cpu, u32 start, u32 end)
{
    Prologue prologue;
    // Stopping at `end` leaves out what has not run yet: at a function's first instruction the
    // frame size is still 0 and ra is still in its register.
    for (u32 address = start; address < end; address += instruction_size) {
        const Instruction i{cpu.peek(address).value_or(0)};
        const bool on_stack = i.rs() == reg::sp;
        if (i.op() == Op::addiu && on_stack && i.rt() == reg::sp && s32(i.signed_immediate()) < 0)
            prologue.frame_size = -i.signed_immediate();
        else if (i.op() == Op::sw && on_stack && i.rt() == reg::ra)
            prologue.return_address_offset =
                prologue.return_address_offset.value_or(i.signed_immediate());
        else if (i.op() == Op::cop0 && (i.rd() == cp0::epc || i.rt() == exception_scratch))
            prologue.enters_from_exception = true;
    }
    return prologue;
}

} // namespace

std::vector<u32> backtrace(Cpu& cpu, const Names& names, Frame frame)
{
    std::vector<u32> addresses{frame.pc};
    while (addresses.size() < most_frames) {
        const Symbol* function = names.function_at(addresses.back());
        const Prologue prologue =
            function ? read_prologue(cpu, function->address, frame.pc) : Prologue{};
        if (prologue.enters_from_exception)
            break;
        if (prologue.return_address_offset)
            frame.ra = cpu.peek(frame.sp + *prologue.return_address_offset).value_or(0);
        if (!frame.ra || !cpu.peek(frame.ra - call_and_delay_slot))
            break;

        // With a jal at 0x80001000, ra is 0x80001008 and 0x80001000 is listed. Looking up the
        // call, not ra, finds the caller even if the call ends its function.
        addresses.push_back(frame.ra - call_and_delay_slot);
        // Only the innermost function can still have its return address in the register.
        frame = {frame.ra, frame.sp + prologue.frame_size, 0};
    }
    return addresses;
}

} // namespace sim
