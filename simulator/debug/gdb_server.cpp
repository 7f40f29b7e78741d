/*
 * Lets gdb control the guest. before_instruction() decides whether the guest stops here; if so, it
 * reports the reason and serve() answers packets until gdb resumes the guest, detaches or is gone.
 * state_ carries gdb's last wish from one stop to the next, and stop_reply_ holds the reason for a
 * stop until it is sent. Breakpoints and watchpoints are compared with the processor's state and
 * never written into guest memory.
 */
#include "debug/gdb_server.h"

#include <charconv>

namespace sim {

namespace {

constexpr const char* stopped = "S05";     // SIGTRAP: a breakpoint or a step
constexpr const char* interrupted = "S02"; // SIGINT: Ctrl-C in gdb
constexpr const char* accepted = "OK";
constexpr const char* refused = "E01";
constexpr const char* unknown = "";
// A longer request is answered with its first 2048 bytes, which are 4096 digits.
constexpr u32 longest_read = 2 * kilobyte;

// gdb's numbers for the registers that follow the general ones.
enum : u32 { gdb_status = 32, gdb_lo, gdb_hi, gdb_bad_address, gdb_cause, gdb_pc };

// Addresses may come sign-extended to 64 bits.
u32 hex_number(std::string_view digits)
{
    // Parsed in 64 bits because ffffffff80001000 would overflow a u32 and leave 0; the cast then
    // keeps 80001000. Parsing ends at the first character that is no hex digit, so "80001000,4"
    // gives the address.
    u64 value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return u32(value);
}

std::string after(const std::string& packet, char separator)
{
    const std::size_t at = packet.find(separator);
    return at == std::string::npos ? "" : packet.substr(at + 1);
}

// The types of gdb's Z packets.
enum : u32 { software_breakpoint, hardware_breakpoint, write_watchpoint, access_watchpoint = 4 };

struct DataAccess {
    u32 address;
    u32 size;
    bool is_store;
};

// What a load or store would touch; the unaligned ones touch their whole aligned word.
std::optional<DataAccess> data_access(Instruction i, const std::array<u32, 32>& r)
{
    // Holds only before the instruction runs, since a load may overwrite its own base register.
    const u32 address = r[i.rs()] + i.signed_immediate();
    switch (i.op()) {
    case Op::lb:
    case Op::lbu:
        return DataAccess{address, 1, false};
    case Op::lh:
    case Op::lhu:
        return DataAccess{address, 2, false};
    case Op::lw:
    case Op::ll:
    case Op::lwc1:
    case Op::lwc2:
        return DataAccess{address, 4, false};
    case Op::lwl:
    case Op::lwr:
        return DataAccess{address & ~3U, 4, false};
    case Op::ldc1:
    case Op::ldc2:
        return DataAccess{address, 8, false};
    case Op::sb:
        return DataAccess{address, 1, true};
    case Op::sh:
        return DataAccess{address, 2, true};
    case Op::sw:
    case Op::sc:
    case Op::swc1:
    case Op::swc2:
        return DataAccess{address, 4, true};
    case Op::swl:
    case Op::swr:
        return DataAccess{address & ~3U, 4, true};
    case Op::sd:
    case Op::sdc1:
    case Op::sdc2:
        return DataAccess{address, 8, true};
    default:
        return std::nullopt;
    }
}

} // namespace

GdbServer::GdbServer(Cpu& cpu, Clock& clock, GdbLink link, std::function<void()> kill)
    : cpu_(cpu), link_(std::move(link)), kill_(std::move(kill))
{
    cpu.single_step(true);
    clock.repeat(10 * millisecond, [this] {
        if (state_ == State::running && link_.interrupted()) {
            // Only asks for a stop. The next before_instruction() outside a delay slot carries it
            // out and sends the reply, so gdb never sees a half-done branch.
            state_ = State::stepping;
            stop_reply_ = interrupted;
        }
    });
}

// A branch and its delay slot are one step to gdb, and an access in the slot stops the guest at
// the branch, as the watch exception would.
void GdbServer::before_instruction()
{
    if (state_ == State::detached || cpu_.in_delay_slot())
        return;
    // True for the first instruction after a resume only. Without it, a watched access would stop
    // the guest again before it could run, at each continue. Breakpoints do not heed it.
    const bool resumed = std::exchange(just_resumed_, false);
    if (state_ == State::running) {
        if (breakpoints_.contains(cpu_.pc()))
            stop_reply_ = stopped;
        else if (std::optional<std::string> hit = resumed ? std::nullopt : watch_hit())
            stop_reply_ = *hit;
        else
            return;
    }
    // A fresh connection has not resumed the guest yet, so gdb expects no stop reply and asks with
    // "?" instead. A finished step leaves stop_reply_ empty and is reported as S05.
    if (state_ != State::fresh)
        link_.send(stop_reply_.empty() ? stopped : stop_reply_);
    stop_reply_.clear();
    serve();
}

std::optional<std::string> GdbServer::watch_hit() const
{
    if (watchpoints_.empty())
        return std::nullopt;
    if (std::optional<std::string> hit = watch_hit_by(cpu_.pc()))
        return hit;
    return watch_hit_by(cpu_.pc() + instruction_size);
}

// The stop reply for the first watchpoint that the instruction at `pc` would set off.
std::optional<std::string> GdbServer::watch_hit_by(u32 pc) const
{
    const std::optional<u32> word = cpu_.peek(pc);
    const std::optional<DataAccess> access =
        word ? data_access(Instruction{*word}, cpu_.r) : std::nullopt;
    if (!access)
        return std::nullopt;
    for (const Watchpoint& point : watchpoints_) {
        // Both ranges exclude their end. With 4 bytes watched at 0x1000, a byte store at 0x1003
        // hits and one at 0x1004 does not.
        const bool overlaps = access->address < point.address + point.length &&
                              point.address < access->address + access->size;
        // A write watchpoint needs a store and a read watchpoint a load.
        const bool kind_fits =
            point.kind == Watch::access || (point.kind == Watch::write) == access->is_store;
        if (overlaps && kind_fits) {
            // In the order of Z packet types 2, 3 and 4. change_point() lets no other type in,
            // which keeps the index in range.
            constexpr const char* names[] = {"watch", "rwatch", "awatch"};
            // The larger start is the first byte in both ranges: a word store at 0x1000 that hits
            // a byte watched at 0x1002 reports 0x1002, an address gdb can match to its watchpoint.
            return format("T05%s:%08x;", names[u32(point.kind) - u32(Watch::write)],
                          std::max(access->address, point.address));
        }
    }
    return std::nullopt;
}

void GdbServer::run_ended(int exit_code)
{
    // Once detached, nobody waits for the exit status.
    if (state_ != State::detached)
        link_.send(format("W%02x", exit_code));
}

void GdbServer::serve()
{
    // Assumed until gdb says otherwise: if the link drops, or gdb detaches or kills, the guest is
    // no longer stopped for it. Only "c" and "s" replace this state.
    state_ = State::detached;
    while (const std::optional<std::string> packet = link_.receive()) {
        if (*packet == "c" || *packet == "s") {
            state_ = *packet == "c" ? State::running : State::stepping;
            // No answer is sent here; the next stop reply is the answer to "c" or "s".
            just_resumed_ = true;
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
    // substr(1) below would throw on an empty packet.
    if (packet.empty())
        return unknown;
    // Parsed for every packet, though some have no use for them: "m80001000,4" gives 0x80001000
    // and 4.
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
        // The digits are the register's bytes in little-endian order. "P25=00100080" names
        // register 37, gdb_pc, and swapping 0x00100080 gives 0x80001000.
        return write_register(first, __builtin_bswap32(hex_number(after(packet, '='))));
    case 'm':
        return read_memory(first, next);
    case 'M':
        return write_memory(first, after(packet, ':'));
    case 'Z':
    case 'z':
        return change_point(packet[0] == 'Z', first, next,
                            hex_number(after(after(packet, ','), ',')));
    default:
        // An empty reply tells gdb that the packet is not supported.
        return unknown;
    }
}

// Both kinds of breakpoint are the simulator's own, and so are the watchpoints.
std::string GdbServer::change_point(bool insert, u32 type, u32 address, u32 length)
{
    if (type == software_breakpoint || type == hardware_breakpoint) {
        if (insert)
            breakpoints_.insert(address);
        else
            breakpoints_.erase(address);
        return accepted;
    }
    // A length of 0 would cover no byte.
    if (type < write_watchpoint || type > access_watchpoint || length == 0)
        return unknown;
    const Watchpoint point{address, length, Watch(type)};
    if (insert)
        watchpoints_.insert(point);
    else
        watchpoints_.erase(point);
    return accepted;
}

std::string GdbServer::read_registers() const
{
    // gdb finds registers by position, so the order must follow its numbers: the 32 general ones,
    // then those from gdb_status to gdb_pc. Each takes 8 digits, lowest byte first.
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
    // Register zero is refused, as are status, bad address and cause, which gdb can only read.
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
        // An unreadable byte cuts the answer short; only when the very first one fails does gdb
        // get an error.
        if (!byte)
            break;
        digits += format("%02x", *byte);
    }
    return digits.empty() ? refused : digits;
}

std::string GdbServer::write_memory(u32 address, const std::string& digits)
{
    // Two digits make one byte. Bytes written before a refusal stay written.
    for (std::size_t at = 0; at < digits.size(); at += 2)
        if (!cpu_.poke(address++, u8(hex_number(digits.substr(at, 2)))))
            return refused;
    return accepted;
}

} // namespace sim
