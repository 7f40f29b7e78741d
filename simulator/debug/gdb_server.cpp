#include "debug/gdb_server.h"

#include <charconv>

namespace sim {

namespace {

constexpr const char* stopped = "S05";
constexpr const char* accepted = "OK";
constexpr const char* refused = "E01";
constexpr const char* unknown = "";
constexpr u32 longest_read = 2 * kilobyte;

// gdb's numbers for the registers that follow the general ones.
enum : u32 { gdb_status = 32, gdb_lo, gdb_hi, gdb_bad_address, gdb_cause, gdb_pc };

// Addresses may come sign-extended to 64 bits.
u32 hex_number(std::string_view digits)
{
    u64 value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return u32(value);
}

std::string after(const std::string& packet, char separator)
{
    const std::size_t at = packet.find(separator);
    return at == std::string::npos ? "" : packet.substr(at + 1);
}

} // namespace

GdbServer::GdbServer(Cpu& cpu, Clock& clock, GdbLink link, std::function<void()> kill)
    : cpu_(cpu), link_(std::move(link)), kill_(std::move(kill))
{
    cpu.single_step(true);
    clock.repeat(10 * millisecond, [this] {
        if (state_ == State::running && link_.interrupted())
            state_ = State::stepping;
    });
}

// A branch and its delay slot are one step to gdb.
void GdbServer::before_instruction()
{
    if (state_ == State::detached || cpu_.in_delay_slot() ||
        (state_ == State::running && !breakpoints_.contains(cpu_.pc())))
        return;
    if (state_ != State::fresh)
        link_.send(stopped);
    serve();
}

void GdbServer::run_ended(int exit_code)
{
    if (state_ != State::detached)
        link_.send(format("W%02x", exit_code));
}

void GdbServer::serve()
{
    state_ = State::detached;
    while (const std::optional<std::string> packet = link_.receive()) {
        if (*packet == "c" || *packet == "s") {
            state_ = *packet == "c" ? State::running : State::stepping;
            return;
        }
        if (*packet == "k")
            return kill_();
        link_.send(answer(*packet));
        if (*packet == "D")
            return;
    }
}

std::string GdbServer::answer(const std::string& packet)
{
    if (packet.empty())
        return unknown;
    const u32 first = hex_number(packet.substr(1));
    const u32 next = hex_number(after(packet, ','));

    switch (packet[0]) {
    case '?':
        return stopped;
    case 'D':
    case 'H':
        return accepted;
    case 'g':
        return read_registers();
    case 'P':
        return write_register(first, __builtin_bswap32(hex_number(after(packet, '='))));
    case 'm':
        return read_memory(first, next);
    case 'M':
        return write_memory(first, after(packet, ':'));
    case 'Z':
    case 'z':
        if (first > 1) // a watchpoint, which gdb can do itself by stepping
            return unknown;
        if (packet[0] == 'Z')
            breakpoints_.insert(next);
        else
            breakpoints_.erase(next);
        return accepted;
    default:
        return unknown;
    }
}

std::string GdbServer::read_registers() const
{
    std::string digits;
    const auto add = [&](u32 value) { digits += format("%08x", __builtin_bswap32(value)); };
    std::ranges::for_each(cpu_.r, add);
    for (u32 value : {cpu_.read_cp0(cp0::status), cpu_.lo, cpu_.hi, cpu_.read_cp0(cp0::bad_address),
                      cpu_.read_cp0(cp0::cause), cpu_.pc()})
        add(value);
    return digits;
}

std::string GdbServer::write_register(u32 number, u32 value)
{
    if (number != reg::zero && number < cpu_.r.size())
        cpu_.r[number] = value;
    else if (number == gdb_lo)
        cpu_.lo = value;
    else if (number == gdb_hi)
        cpu_.hi = value;
    else if (number == gdb_pc)
        cpu_.set_pc(value);
    else
        return refused;
    return accepted;
}

std::string GdbServer::read_memory(u32 address, u32 size)
{
    std::string digits;
    for (u32 offset = 0; offset < std::min(size, longest_read); ++offset) {
        const std::optional<u32> byte = cpu_.peek(address + offset, 1);
        if (!byte)
            break;
        digits += format("%02x", *byte);
    }
    return digits.empty() ? refused : digits;
}

std::string GdbServer::write_memory(u32 address, const std::string& digits)
{
    for (std::size_t at = 0; at < digits.size(); at += 2)
        if (!cpu_.poke(address++, u8(hex_number(digits.substr(at, 2)))))
            return refused;
    return accepted;
}

} // namespace sim
