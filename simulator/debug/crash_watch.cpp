#include "debug/crash_watch.h"

#include <charconv>
#include <sstream>
#include <utility>

namespace sim {

namespace {

// A panic first writes the dirty buffers back, and may count down to a restart.
constexpr Time panic_grace = 5 * second;
constexpr std::size_t longest_line = 4 * kilobyte;
// Long enough for any loop that waits with interrupts off for the hardware, which here answers at
// once; often enough that a wedged run ends soon after it wedged.
constexpr Time wedge_check_period = 100 * millisecond;
// A handler that mends a fault lets the instruction through at its next try, or at the one after.
constexpr unsigned most_repeated_faults = 1000;

} // namespace

CrashWatch::CrashWatch(Cpu& cpu, Clock& clock, Hooks& hooks, const Image& kernel,
                       const Names& names, Log& log, std::function<void()> end_run)
    : cpu_(cpu), clock_(clock), kernel_(kernel), names_(names), log_(log),
      end_run_(std::move(end_run))
{
    hooks.on_entry("die", [this] { die_entered(); });
    hooks.on_entry("panic", [this] { panic_entered(); });
    clock.repeat(wedge_check_period, [this] { watch_for_wedging(); });
}

void CrashWatch::exception_taken(const Exception& exception)
{
    if (exception.from_user)
        repeats_ = 0;
    if (exception.code == ExceptionCode::interrupt || exception.vector == refill_vector)
        return;
    if (exception.from_user || exception.code == ExceptionCode::syscall) {
        kernel_fault_.reset();
        return;
    }
    kernel_fault_ = frame_at(cpu_, exception.pc);

    const u32 bad_address = cpu_.read_cp0(cp0::bad_address);
    const bool same = repeated_fault_ && repeated_fault_->first.code == exception.code &&
                      repeated_fault_->first.pc == exception.pc &&
                      repeated_fault_->second == bad_address;
    repeats_ = same ? repeats_ + 1 : 1;
    repeated_fault_ = {exception, bad_address};
    if (repeats_ == most_repeated_faults)
        wedged("takes the same exception again and again", *kernel_fault_);
}

void CrashWatch::watch_for_wedging()
{
    if (wedge_calls_.empty() && !has_panicked() && interrupts_off() && is_spinning())
        wedged("spins with interrupts off", frame_at(cpu_, cpu_.pc()));
}

void CrashWatch::wedged(const char* how, const Frame& frame)
{
    if (!wedge_calls_.empty() || has_panicked())
        return;
    wedge_calls_ = backtrace(cpu_, names_, frame);
    log_.say(std::string("the kernel ") + how + ", in");
    names_.list(log_, wedge_calls_);
    end_run_();
}

bool CrashWatch::interrupts_off()
{
    const u32 status = cpu_.read_cp0(cp0::status);
    return !cpu_.in_user_mode() && ((status & (status::exception_level | status::error_level)) ||
                                    !(status & status::interrupt_enable));
}

void CrashWatch::die_entered()
{
    if (kernel_fault_ && fault_calls_.empty())
        fault_calls_ = backtrace(cpu_, names_, *kernel_fault_);
}

void CrashWatch::panic_entered()
{
    if (has_panicked())
        return;
    panic_calls_ = backtrace(cpu_, names_, frame_at(cpu_, cpu_.pc()));
    clock_.schedule(clock_.now + panic_grace, end_run_);
    clock_.repeat(millisecond, [this] {
        if (is_spinning())
            end_run_();
    });
}

// Whether the processor is at a branch to itself, or in its delay slot.
bool CrashWatch::is_spinning()
{
    const u32 address = cpu_.pc() - (cpu_.in_delay_slot() ? instruction_size : 0);
    const u32 slot = address + instruction_size;
    const Instruction i{cpu_.peek(address).value_or(0)};
    return (i.op() == Op::j && i.jump_target(slot) == address) ||
           (i.op() == Op::beq && i.rs() == i.rt() && i.branch_target(slot) == address);
}

void CrashWatch::console_output(char letter)
{
    console_spoke_ = true;
    if (letter == '\n') {
        console_line();
        line_.clear();
    } else if (letter != '\r' && line_.size() < longest_line) {
        line_ += letter;
    }
}

// An Oops ends with a line of "[<address>]" words and a line of code.
void CrashWatch::console_line()
{
    if (line_.find("Kernel panic") != std::string::npos)
        panic_printed_ = true;
    if (line_.starts_with("Code:"))
        report_oops();
    if (!line_.starts_with("Call Trace:"))
        return;

    constexpr std::string_view opening = "[<";
    for (std::size_t at = 0; (at = line_.find(opening, at)) != std::string::npos;) {
        at += opening.size();
        u32 address = 0;
        std::from_chars(line_.data() + at, line_.data() + line_.size(), address, 16);
        if (names_.function_at(address))
            traced_addresses_.push_back(address);
    }
}

void CrashWatch::report_oops()
{
    if (!fault_calls_.empty()) {
        log_.say("the kernel faulted in");
        names_.list(log_, std::exchange(fault_calls_, {}));
    }
    if (!traced_addresses_.empty()) {
        log_.say("the call trace, which may hold stale addresses, names");
        names_.list(log_, std::exchange(traced_addresses_, {}));
    }
}

std::string CrashWatch::text_of(std::string_view variable)
{
    std::string text;
    for (const Symbol* symbol : kernel_.named(variable))
        for (u32 offset = 0; offset < symbol->size; ++offset) {
            const u32 letter = cpu_.peek(symbol->address + offset, 1).value_or(0);
            if (letter != '\n' && !std::isprint(int(letter)))
                break;
            text += char(letter);
        }
    return text;
}

// Early in the boot there is no console yet, and the messages are only in the kernel's ring.
void CrashWatch::show_unprinted_log()
{
    std::istringstream lines(text_of("log_ring"));
    for (std::string line; getline(lines, line);)
        log_.say("unprinted: " + line);
}

void CrashWatch::conclude()
{
    if (!console_spoke_)
        show_unprinted_log();
    report_oops();
    if (has_panicked()) {
        const std::string message = panic_printed_ ? "" : text_of("panic_buffer");
        log_.say("the kernel panicked" + (message.empty() ? "" : " (" + message + ")") + " in");
        names_.list(log_, panic_calls_);
    }
}

} // namespace sim
