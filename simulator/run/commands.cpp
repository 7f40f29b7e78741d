#include "run/commands.h"

#include "run/machine.h"

namespace sim {

namespace {

// The panel holds one event; this leaves the driver time to take it before the line's next.
constexpr Time pen_interval = millisecond;
constexpr u32 highest_exit_code = 255;

TouchPanel::Sample read_sample(Words& words)
{
    const auto sample = [&] { return u16(words.number(0, TouchPanel::largest_sample)); };
    return {sample(), sample(), sample()};
}

} // namespace

Commands::Commands(Machine& machine, Board& board) : machine_(machine), board_(board)
{
    const Cpu::Counters& cpu = board.cpu.counters();
    const Uart::Settings& settings = board.uart.settings();
    const Uart::Counters& uart = board.uart.counters();
    const Disk::Counters& disk = board.disk.counters();
    values_ = {
        {"instructions", [&] { return board.clock.now; }},
        {"executed", [&] { return board.clock.executed(); }},
        {"stack", [&] { return cpu.deepest_stack; }},
        {"stack.open", [&] { return cpu.deepest_open_stack; }},
        {"stack.bottom_half", [&] { return cpu.deepest_bottom_half; }},
        {"failed", [&] { return machine.failing_calls().failed(); }},
        {"marks", [this] { return marks_; }},
        {"tlb.refills", [&] { return cpu.tlb_refills; }},
        {"cache.operations",
         [&] { return cpu.data_cache_operations + cpu.instruction_cache_operations; }},
        {"cache.data", [&] { return cpu.data_cache_operations; }},
        {"cache.instruction", [&] { return cpu.instruction_cache_operations; }},
        {"uart.divisor", [&] { return settings.divisor; }},
        {"uart.lcr", [&] { return settings.lcr; }},
        {"uart.mcr", [&] { return settings.mcr; }},
        {"uart.ier", [&] { return settings.ier; }},
        {"uart.fcr", [&] { return settings.fcr; }},
        {"uart.sent", [&] { return uart.sent; }},
        {"uart.waiting", [&] { return board.input.waiting() + board.uart.unread(); }},
        {"uart.next", [&] { return machine.take_captured(); }},
        {"uart.breaks", [&] { return uart.breaks; }},
        {"uart.break_us", [&] { return uart.last_break / microsecond; }},
        {"disk.reads", [&] { return disk.reads; }},
        {"disk.writes", [&] { return disk.writes; }},
        {"disk.sectors", [&] { return disk.last_size; }},
        {"capture.frames", [&] { return board.capture.frames(); }},
        {"ports.gate", [&] { return board.ports.gate(); }},
        {"ports.next", [&] { return board.ports.take_logged(); }},
    };
    for (const NetworkCard& card : board.cards) {
        const std::string prefix = format("net%u.", card.index());
        const NetworkCard::Counters& counters = card.counters();
        values_[prefix + "sent"] = [&] { return counters.sent; };
        values_[prefix + "received"] = [&] { return counters.received; };
        values_[prefix + "missed"] = [&] { return counters.missed; };
        values_[prefix + "taken_at"] = [&] { return counters.taken_at; };
        values_[prefix + "started_at"] = [&] { return counters.started_at; };
        values_[prefix + "control"] = [&] { return card.control_bits(); };
    }
}

void Commands::print(const std::string& name)
{
    machine_.log().say(format("%s %ld", name.c_str(), values_.at(name)()));
}

Line Commands::compile(const std::string& text)
{
    try {
        Line line;
        for (Words words(text); words.next_command();)
            compile_command(words, line);
        return line;
    } catch (const UsageError& error) {
        throw UsageError("script line '" + text + "': " + error.what());
    }
}

void Commands::compile_command(Words& words, Line& line)
{
    const auto wait = [&](Time span) {
        line.push_back({.wait_until = [this, span] { return board_.clock.now + span; }});
    };

    if (words.take("at")) {
        line.push_back({.wait_until = [when = words.time()] { return when; }});
    } else if (words.take("after")) {
        wait(words.time());
    } else if (words.take("on")) {
        if (std::string text = words.text(); !text.empty())
            line.push_back({.wait_for_text = std::move(text)});
    } else if (words.take("pen")) {
        line.push_back({pen_command(words)});
        wait(pen_interval);
    } else {
        for (auto group :
             {&Commands::serial_command, &Commands::fault_command, &Commands::report_command})
            if (std::optional<Action> action = (this->*group)(words))
                return line.push_back({std::move(*action)});
        words.refuse("a command");
    }
}

std::optional<Commands::Action> Commands::serial_command(Words& words)
{
    if (words.take("type"))
        return [this, text = words.text()] { board_.input.type(text); };
    if (words.take("send"))
        return send_command(words);
    if (words.take("break"))
        return [this] { board_.input.send({0, lsr::break_}); };
    if (words.take("uart"))
        return uart_command(words);
    if (words.take("burst"))
        return [this, text = words.text()] {
            for (char letter : text)
                board_.uart.receive({u8(letter)});
        };
    if (words.take("modem")) {
        const u8 line = words.choice<u8>(
            {{"cts", msr::cts}, {"dsr", msr::dsr}, {"carrier", msr::carrier}, {"ring", msr::ring}});
        return
            [this, line, on = words.either("on", "off")] { board_.uart.set_modem_line(line, on); };
    }
    return std::nullopt;
}

Commands::Action Commands::send_command(Words& words)
{
    const std::string text = words.text();
    u8 errors = 0;
    while (const u8 bit = words.take("parity")    ? lsr::parity
                          : words.take("framing") ? lsr::framing
                          : words.take("overrun") ? lsr::overrun
                                                  : 0)
        errors |= bit;
    return [this, text, errors] {
        for (char letter : text)
            board_.input.send({u8(letter), errors});
    };
}

Commands::Action Commands::uart_command(Words& words)
{
    return words.choice<Action>({
        {"absent", [this] { board_.uart.set_present(false); }},
        {"present", [this] { board_.uart.set_present(true); }},
        {"hold", [this] { board_.uart.hold_transmitter(true); }},
        {"release", [this] { board_.uart.hold_transmitter(false); }},
        {"capture", [this] { machine_.capture_output(true); }},
        {"show", [this] { machine_.capture_output(false); }},
    });
}

Commands::Action Commands::pen_command(Words& words)
{
    TouchPanel& panel = board_.touch_panel;
    if (words.take("sample"))
        return [&panel, sample = read_sample(words)] { panel.deliver(sample); };
    if (words.take("pages")) {
        const TouchPanel::Sample page0 = read_sample(words);
        return [&panel, page0, page1 = read_sample(words)] { panel.deliver(page0, page1); };
    }
    if (words.take("raise"))
        return [&panel, causes = u16(words.number(0, u16(~0U)))] { panel.raise(causes); };
    return [&panel, down = words.either("down", "up")] { panel.move_pen(down); };
}

std::optional<Commands::Action> Commands::fault_command(Words& words)
{
    if (words.take("fail"))
        return fail_command(words);
    if (words.take("disk"))
        return disk_command(words);
    if (words.take("net"))
        return net_command(words);
    if (words.take("irq")) {
        const u32 number = words.number(line::cascade, line::last);
        const auto how = words.choice<Drive>(
            {{"on", Drive::on}, {"off", Drive::off}, {"once", Drive::until_masked}});
        return [this, number, how] { board_.interrupts.force_line(number, how); };
    }
    if (words.take("exception")) {
        const auto code = ExceptionCode(words.number(0, u32(ExceptionCode::last)));
        return
            [this, code, user = words.either("user", "kernel")] { board_.cpu.inject(code, user); };
    }
    return std::nullopt;
}

Commands::Action Commands::fail_command(Words& words)
{
    FailingCalls& calls = machine_.failing_calls();
    if (words.take("off"))
        return [&calls] { calls.disarm(); };
    const std::string function = words.word();
    calls.prepare(function);
    const u32 first = words.number(1);
    return [&calls, function, first, count = words.number_or(1)] {
        calls.arm(function, first, count);
    };
}

Commands::Action Commands::disk_command(Words& words)
{
    Disk& disk = board_.disk;
    if (words.take("latency"))
        return [&disk, latency = words.time()] { disk.set_latency(latency); };
    if (words.take("fail")) {
        const Disk::Flaw flaw{words.number(), words.number_or(1),
                              words.take("read")    ? Disk::read_sectors
                              : words.take("write") ? Disk::write_sectors
                                                    : ~0U};
        return [&disk, flaw] { disk.add_flaw(flaw); };
    }
    return words.choice<Action>({
        {"mend", [&disk] { disk.mend(); }},
        {"stall", [&disk] { disk.stall(true); }},
        {"resume", [&disk] { disk.stall(false); }},
        {"change", [&disk] { disk.change_medium(); }},
    });
}

Commands::Action Commands::net_command(Words& words)
{
    NetworkCard& card = board_.cards.at(words.number(0, NetworkCard::count - 1));
    if (words.take("link"))
        return [&card, up = words.either("up", "down")] { card.set_link(up); };
    if (words.take("lose")) {
        const u64 first = words.number(1);
        return [&card, first, count = words.number_or(1)] { card.lose_sent(first, count); };
    }
    return [&card, held = words.either("hold", "release")] { card.hold_transmitter(held); };
}

std::string Commands::value_name(Words& words) const
{
    std::string name = words.word();
    if (!values_.contains(name))
        throw UsageError("there is no value " + name);
    return name;
}

// From now on, each entry of the kernel's function adds 1 to the value "calls.FUNCTION".
void Commands::count_calls(const std::string& function)
{
    const std::string name = "calls." + function;
    if (values_.contains(name))
        return;
    u32& calls = calls_[function];
    if (!machine_.hooks().on_entry(function, [&calls] { ++calls; }))
        throw UsageError("the kernel has no function " + function);
    values_[name] = [&calls] { return calls; };
}

std::optional<Commands::Action> Commands::report_command(Words& words)
{
    if (words.take("get"))
        return [this, name = value_name(words)] { answer_ = u32(values_.at(name)()); };
    if (words.take("print"))
        return [this, name = value_name(words)] { print(name); };
    if (words.take("mark"))
        return [this] { ++marks_; };
    if (words.take("count"))
        return [this, function = words.word()] { count_calls(function); };
    if (words.take("echo"))
        return [this, text = words.text()] { machine_.log().say(text); };
    if (words.take("where"))
        return [this] { machine_.report_position(); };
    if (words.take("trace"))
        return [this, kinds = TraceKinds::parse(words.word())] { machine_.tracer().select(kinds); };
    if (words.take("exit"))
        return [this, code = int(words.number(0, highest_exit_code))] { machine_.stop(code); };
    return std::nullopt;
}

} // namespace sim
