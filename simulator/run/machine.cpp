#include "run/machine.h"

#include <chrono>

namespace sim {

namespace {

std::optional<Image> read_if_named(const std::string& path)
{
    return path.empty() ? std::nullopt : std::optional(Image::read(path));
}

} // namespace

Machine::Machine(const Options& options, Image kernel, std::ostream& console, Log& log)
    : options_(options), kernel_(std::move(kernel)), console_(console), log_(log),
      board_(options.ram_megabytes * megabyte, options.cpu, *this),
      names_(kernel_, read_if_named(options.user_symbols)),
      crashes_(board_.cpu, board_.clock, hooks_, kernel_, names_, log,
               [this] { stop(exit_code::crash); })
{
    kernel_.load_into(board_.bus.ram());
    board_.cpu.set_pc(kernel_.entry);
    board_.real_time_clock.set_seconds(options.clock_seconds);
    board_.uart.on_transmit = [this](u8 letter) { transmitted(char(letter)); };
    tracer_.select(TraceKinds::parse(options.trace));

    if (!options.disk.empty())
        board_.disk.insert(options.disk);
    if (!options.capture.empty())
        board_.capture.open(options.capture);
    connect_cards(options.network);
    for (const std::string& text : options.script)
        board_.clock.schedule(0, [this, line = commands_.compile(text)] { script_.run(line); });
    if (options.time_limit != never)
        board_.clock.schedule(options.time_limit, [this] { time_is_up(); });
    if (!options.profile.empty() || !options.coverage.empty()) {
        profile_.emplace(kernel_, options.profile, options.coverage);
        board_.cpu.single_step(true);
    }
}

void Machine::connect_cards(const std::vector<NetworkLink>& links)
{
    if (links.size() > NetworkCard::count)
        throw UsageError(format("--net: there are only %u cards", NetworkCard::count));
    for (std::size_t index = 0; index < links.size(); ++index) {
        if (links[index].kind == NetworkLink::Kind::peer)
            board_.peers[index].plug_in();
        else
            taps_.push_back(std::make_unique<TapLink>(links[index].tap_name, board_.cards[index],
                                                      board_.clock));
    }
}

void Machine::attach_debugger(GdbLink link)
{
    debugger_.emplace(board_.cpu, board_.clock, std::move(link),
                      [this] { stop(exit_code::success); });
}

void Machine::obey_throttle()
{
    if (hooks_.on_entry("rs_unthrottle", [this] { board_.input.throttle(false); }))
        hooks_.on_entry("rs_throttle", [this] { board_.input.throttle(true); });
}

int Machine::run()
{
    const auto start = std::chrono::steady_clock::now();
    for (board_.clock.run_due_events(); !exit_code_; board_.clock.run_due_events())
        board_.cpu.run();
    conclude(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return *exit_code_;
}

void Machine::stop(int code)
{
    if (!exit_code_)
        exit_code_ = crashes_.has_panicked() ? exit_code::crash : code;
    board_.clock.schedule(board_.clock.now, [] {}); // gets the processor out of its loop
}

void Machine::shut_down(Shutdown how)
{
    if (how == Shutdown::restart && crashes_.has_panicked())
        log_.say("the kernel restarted the machine");
    stop(exit_code::success);
}

void Machine::time_is_up()
{
    if (!exit_code_ && !crashes_.has_panicked()) {
        log_.say("time limit reached");
        if (options_.verbose)
            report_position();
    }
    stop(exit_code::time_limit);
}

void Machine::report_position()
{
    Cpu& cpu = board_.cpu;
    log_.say(format("at %.6f s the processor is in %s mode, status %08x, cause %08x, epc %08x, in",
                    double(board_.clock.now) / second, cpu.in_user_mode() ? "user" : "kernel",
                    cpu.read_cp0(cp0::status), cpu.read_cp0(cp0::cause), cpu.read_cp0(cp0::epc)));
    names_.list(log_, backtrace(cpu, names_, frame_at(cpu, cpu.pc())));
    tasks_.list_sleepers(log_);
}

void Machine::conclude(double host_seconds)
{
    console_.flush();
    if (*exit_code_ != exit_code::success)
        crashes_.conclude();
    tracer_.show_history(options_.history);
    if (options_.statistics)
        print_statistics(host_seconds);
    if (profile_)
        profile_->write();
    if (debugger_)
        debugger_->run_ended(*exit_code_);
}

void Machine::print_statistics(double host_seconds)
{
    for (const char* name : {"instructions", "executed", "stack", "stack.open", "stack.bottom_half",
                             "tlb.refills", "cache.operations"})
        commands_.print(name);
    log_.say("stack.at " + names_.describe(board_.cpu.counters().deepest_stack_pc));
    log_.say("stack.open.at " + names_.describe(board_.cpu.counters().deepest_open_stack_pc));
    log_.say(format("mips %.0f", double(board_.clock.executed()) / host_seconds / 1e6));
}

void Machine::before_instruction()
{
    if (debugger_)
        debugger_->before_instruction();
    if (profile_)
        profile_->count(board_.cpu.pc());
    tracer_.before_instruction();
}

void Machine::exception_taken(const Exception& exception)
{
    tasks_.exception_taken();
    bottom_halves_.exception_taken(exception);
    crashes_.exception_taken(exception);
    tracer_.exception_taken(exception);
    check_vector(exception);
}

// The device would run through junk for ever; saying why is more use.
void Machine::check_vector(const Exception& exception)
{
    Cpu& cpu = board_.cpu;
    const u32 physical = exception.vector & segment::offset;
    if (board_.bus.read(physical, instruction_size) != Bus::junk(physical) || exit_code_)
        return;
    log_.say(format("%s (address %08x) before its vector was installed, in",
                    exception_name(exception.code).c_str(), cpu.read_cp0(cp0::bad_address)));
    names_.list(log_, backtrace(cpu, names_, frame_at(cpu, exception.pc)));
    stop(exit_code::crash);
}

void Machine::duplicate_tlb_entry(u32 entry_hi)
{
    if (!std::exchange(duplicate_reported_, true))
        log_.say(format("warning: two TLB entries match %08x, which the device forbids, after ",
                        entry_hi) +
                 names_.describe(board_.cpu.pc() - instruction_size));
}

std::optional<u32> Machine::guest_command(const std::string& line)
{
    if (!options_.guest_commands)
        return std::nullopt;
    commands_.take_answer();
    try {
        script_.run(commands_.compile(line));
    } catch (const UsageError& error) {
        log_.say(error.what());
        stop(exit_code::usage);
    }
    return commands_.take_answer();
}

void Machine::transmitted(char letter)
{
    if (capturing_)
        captured_.push_back(letter);
    else
        console_.put(letter);
    last_output_ = board_.clock.now;
    crashes_.console_output(letter);
    script_.console_output(letter);
    if (on_output)
        on_output(letter);
}

void Machine::capture_output(bool on)
{
    if (on)
        captured_.clear();
    capturing_ = on;
}

int Machine::take_captured()
{
    if (captured_.empty())
        return -1;
    const u8 letter = captured_.front();
    captured_.pop_front();
    return letter;
}

} // namespace sim
