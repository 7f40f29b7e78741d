/*
 * Turns processor events into log lines, filtered by the kinds chosen in select. Calls are not
 * reported as they happen: before_instruction catches up with the processor's transfer history,
 * using transfers_shown_ as its place in it. A system call is remembered by its return address in
 * exception_taken, so that exception_returned can pair the result with the call's number.
 */
#include "debug/tracer.h"

#include <sstream>

namespace sim {

TraceKinds TraceKinds::parse(const std::string& list)
{
    static const std::map<std::string, bool TraceKinds::*> known{
        {"exceptions", &TraceKinds::exceptions},     {"interrupts", &TraceKinds::interrupts},
        {"syscalls", &TraceKinds::syscalls},         {"calls", &TraceKinds::calls},
        {"instructions", &TraceKinds::instructions},
    };

    TraceKinds kinds;
    std::istringstream words(list);
    // An empty list selects nothing, and "off" adds nothing to the kinds beside it. An empty word
    // between two commas is refused like an unknown one.
    for (std::string word; getline(words, word, ',');)
        if (known.contains(word))
            kinds.*known.at(word) = true;
        else if (word != "off")
            throw UsageError("cannot trace " + word);
    return kinds;
}

std::string exception_name(ExceptionCode code)
{
    constexpr std::array names{
        "interrupt",
        "store to a clean page",
        "TLB fault on load",
        "TLB fault on store",
        "address error on load",
        "address error on store",
        "bus error on fetch",
        "bus error on data",
        "system call",
        "breakpoint",
        "reserved instruction",
        "coprocessor unusable",
        "overflow",
        "trap",
        "exception 14",
        "floating point",
    };
    // The code is the index into the table, so the order of the names must not change; codes
    // beyond its end are printed as numbers.
    const auto number = unsigned(code);
    return number < names.size() ? names[number] : format("exception %u", number);
}

void Tracer::select(TraceKinds kinds)
{
    kinds_ = kinds;
    // Transfers made before this point count as shown, so tracing begins with the next one.
    transfers_shown_ = cpu_.history().count();
    // Stepping is only switched on here; choosing fewer kinds later does not switch it off.
    if (kinds.need_every_instruction())
        cpu_.single_step(true);
}

void Tracer::say(const std::string& text)
{
    log_.say(format("%10lu %08x %s", clock_.now, cpu_.r[reg::current_task], text.c_str()));
}

std::string Tracer::describe(Transfer transfer) const
{
    return names_.describe(transfer.from) + " -> " + names_.describe(transfer.to);
}

void Tracer::before_instruction()
{
    const auto& r = cpu_.r;
    // After the delay slot, which often loads an argument or the result.
    if (kinds_.calls && !cpu_.in_delay_slot())
        while (transfers_shown_ < cpu_.history().count())
            say(describe(cpu_.history()[transfers_shown_++]) + format("  a0=%x a1=%x a2=%x v0=%x",
                                                                      r[reg::a0], r[reg::a1],
                                                                      r[reg::a2], r[reg::v0]));

    if (kinds_.instructions) {
        // A word that cannot be read is shown as 0.
        const Instruction i{cpu_.peek(cpu_.pc()).value_or(0)};
        say(names_.describe(cpu_.pc()) +
            format("  %08x  $%u=%x $%u=%x", i.word, i.rs(), r[i.rs()], i.rt(), r[i.rt()]));
    }
}

void Tracer::exception_taken(const Exception& exception)
{
    const auto& r = cpu_.r;
    // System calls follow their own switch and are not reported under `exceptions`.
    if (exception.code == ExceptionCode::syscall) {
        if (!kinds_.syscalls)
            return;
        say(format("system call %u(%#x, %#x, %#x, %#x) at ", r[reg::v0], r[reg::a0], r[reg::a1],
                   r[reg::a2], r[reg::a3]) +
            names_.describe(exception.pc));
        // The key is the instruction after the system call, where the program goes on: a call at
        // 0x00400100 is filed under 0x00400104.
        open_syscalls_[exception.pc + instruction_size] = r[reg::v0];
    } else if (exception.code == ExceptionCode::interrupt ? kinds_.interrupts : kinds_.exceptions) {
        say((exception.vector == refill_vector ? "TLB refill" : exception_name(exception.code)) +
            " at " + names_.describe(exception.pc) +
            format("  address=%08x cause=%08x status=%08x sp=%08x ra=%08x",
                   cpu_.read_cp0(cp0::bad_address), cpu_.read_cp0(cp0::cause),
                   cpu_.read_cp0(cp0::status), r[reg::sp], r[reg::ra]));
    }
}

void Tracer::exception_returned()
{
    // Extracting the entry reports each result once. A return to an address with no entry, as
    // after most interrupts, prints nothing.
    if (const auto call = open_syscalls_.extract(cpu_.pc()))
        say(format("system call %u %s %d (%#x)", call.mapped(),
                   cpu_.r[reg::a3] ? "fails with" : "returns", s32(cpu_.r[reg::v0]),
                   cpu_.r[reg::v0]));
}

void Tracer::show_history(u64 count)
{
    const History& history = cpu_.history();
    // The clamp keeps the subtraction below from wrapping: with 12 transfers recorded, a request
    // for 50 starts at number 0. It also keeps to the entries that the history still holds.
    count = std::min({count, history.count(), History::capacity});
    if (count)
        log_.say("the last calls, returns and exceptions, oldest first:");
    for (u64 number = history.count() - count; number < history.count(); ++number)
        log_.say("  " + describe(history[number]));
}

} // namespace sim
