/*
 * Models the registers of a 16550A over a receive queue and a transmit queue. Guest accesses go
 * through `read` and `write` to the register handlers, while scripts call in from the other side;
 * both end by working out the interrupt line again. No pending interrupt is stored as such: it
 * follows from the queues, a few flags and the enable bits. Many register reads change state,
 * since they take a character or clear what they report.
 */
#include "board/uart.h"

#include <utility>

namespace sim {

namespace {

constexpr std::size_t fifo_size = 16;
constexpr unsigned trigger_shift = 6;
constexpr unsigned modem_change_shift = 4;
constexpr u8 modem_changes = 0x0f;
constexpr u8 ier_bits = 0x0f;
constexpr u8 mcr_bits = 0x1f;
constexpr u8 floating_bus = 0xff;
// Restarted by each character stored or taken, so it runs out only when the receiver lies idle
// with something in it.
constexpr Time receive_timeout = 4 * Uart::character_time;

} // namespace

Uart::Uart(Bus& bus, Clock& clock, InterruptUnit& interrupts)
    : clock_(clock), interrupts_(interrupts), timeout_(clock, [this] {
          timed_out_ = true;
          drive_line();
      })
{
    bus.attach(base, interface_select + 1, *this);
}

std::size_t Uart::fifo_depth() const
{
    return settings_.fcr & fcr::enable ? fifo_size : 1;
}

std::size_t Uart::trigger_level() const
{
    constexpr std::size_t levels[] = {1, 4, 8, 14};
    // The top two bits choose the level: 0x81 gives 8. With the FIFOs off the limit is 1, or a
    // single character would never reach a higher level.
    return std::min(levels[settings_.fcr >> trigger_shift], fifo_depth());
}

// A character's errors show only once it has reached the front of the FIFO.
u8 Uart::line_errors() const
{
    return (overrun_ ? lsr::overrun : 0) | (received_.empty() ? 0 : received_.front().errors);
}

// The order of the tests is the priority, and the first match hides the rest. The timeout shares
// the enable bit of received data and reports characters too few to reach the trigger level.
u8 Uart::most_urgent_interrupt() const
{
    const u8 enabled = settings_.ier;
    if (enabled & ier::line_status && line_errors())
        return iir::line_status;
    if (enabled & ier::received && received_.size() >= trigger_level())
        return iir::received;
    if (enabled & ier::received && timed_out_)
        return iir::timeout;
    if (enabled & ier::transmitter_empty && emptied_)
        return iir::transmitter_empty;
    if (enabled & ier::modem && modem_status_ & modem_changes)
        return iir::modem;
    return iir::none;
}

void Uart::drive_line()
{
    interrupts_.set_line(line::uart, present_ && most_urgent_interrupt() != iir::none);
}

void Uart::restart_timeout()
{
    timed_out_ = false;
    if (received_.empty())
        timeout_.cancel();
    else
        timeout_.set(clock_.now + receive_timeout);
}

void Uart::receive(Character character)
{
    if (has_room()) {
        received_.push_back(character);
        restart_timeout();
    } else {
        // The new character is lost and the stored ones stay. The flag stands apart from the queue
        // because the lost character has no entry there.
        overrun_ = true;
    }
    drive_line();
}

void Uart::set_modem_line(u8 line, bool on)
{
    // Must be compared before `assign_bits` stores the new state. Each change bit lies four below
    // its line: CTS 0x10 sets 0x01.
    const bool changed = bool(modem_status_ & line) != on;
    if (changed && !(line == msr::ring && on)) // a ring is reported when it ends
        modem_status_ |= line >> modem_change_shift;
    assign_bits(modem_status_, line, on);
    drive_line();
}

void Uart::set_present(bool present)
{
    present_ = present;
    drive_line();
}

void Uart::hold_transmitter(bool hold)
{
    held_ = hold;
    transmit();
    drive_line();
}

void Uart::transmit()
{
    // `held_` is tested before each byte, so a handler that holds the transmitter stops the rest.
    // The byte leaves the queue only after the handler returns.
    for (; !held_ && !unsent_.empty(); unsent_.pop_front()) {
        ++counters_.sent;
        emptied_ = true;
        on_transmit(unsent_.front());
    }
}

u8 Uart::take_received()
{
    if (received_.empty())
        return 0;
    const u8 value = received_.front().value;
    received_.pop_front();
    restart_timeout();
    return value;
}

u8 Uart::take_line_status()
{
    // Built before anything is cleared, so this read still reports the errors it wipes. Only the
    // front character loses its errors; those behind keep theirs.
    u8 value = line_errors() | (unsent_.empty() ? lsr::all_sent : 0);
    overrun_ = false;
    if (!received_.empty()) {
        received_.front().errors = 0;
        value |= lsr::ready;
    }
    return value;
}

void Uart::control_fifos(u8 value)
{
    constexpr u8 clear_both = fcr::clear_receiver | fcr::clear_transmitter;
    // Switching the FIFOs on or off empties both queues, so none is left holding more than the new
    // depth.
    if ((value ^ settings_.fcr) & fcr::enable)
        value |= clear_both;
    if (value & fcr::clear_receiver) {
        received_.clear();
        restart_timeout();
    }
    // Dropping unsent bytes counts as running empty; clearing an empty transmitter gives no new
    // notice.
    if (value & fcr::clear_transmitter && !unsent_.empty()) {
        unsent_.clear();
        emptied_ = true;
    }
    // The clear bits act once and are not kept.
    settings_.fcr = value & ~clear_both;
}

void Uart::control_line(u8 value)
{
    // Only edges count: a rising bit starts a break, a falling one records its length, and writing
    // the same value again does neither.
    if (value & ~settings_.lcr & lcr::send_break) {
        ++counters_.breaks;
        break_start_ = clock_.now;
    } else if (~value & settings_.lcr & lcr::send_break) {
        counters_.last_break = clock_.now - break_start_;
    }
    settings_.lcr = value;
}

u8 Uart::read_register(u32 number)
{
    // While the latch bit is set, registers 0 and 1 are the low and high byte of the divisor, so
    // no character is taken.
    if (settings_.lcr & lcr::divisor_latch && number <= interrupt_enable)
        return u8(settings_.divisor >> 8 * number);

    switch (number) {
    case data:
        return take_received();
    case interrupt_enable:
        return settings_.ier;
    case interrupt_id: {
        const u8 id = most_urgent_interrupt();
        // Reading the identification uses up this notice only if it is the one reported; behind a
        // more urgent cause it stays for a later read.
        if (id == iir::transmitter_empty)
            emptied_ = false;
        return id | (settings_.fcr & fcr::enable ? iir::fifos_on : 0);
    }
    case line_control:
        return settings_.lcr;
    case modem_control:
        return settings_.mcr;
    case line_status:
        return take_line_status();
    case modem_status:
        // Returns the old value with its change bits, then clears those and keeps the line states.
        return std::exchange(modem_status_, modem_status_ & ~modem_changes);
    case scratch:
        return scratch_;
    default:
        return 0;
    }
}

void Uart::write_register(u32 number, u8 value)
{
    if (settings_.lcr & lcr::divisor_latch && number <= interrupt_enable) {
        u16& divisor = settings_.divisor;
        divisor = u16(number == data ? (divisor & 0xff00) | value : value << 8 | u8(divisor));
        return;
    }

    switch (number) {
    case data:
        // Cleared first, because `transmit` sets it again at once unless the transmitter is held.
        // A byte that finds the queue full is dropped.
        emptied_ = false;
        if (unsent_.size() < fifo_depth())
            unsent_.push_back(value);
        transmit();
        break;
    case interrupt_enable:
        // Newly enabling this interrupt gives a notice at once if nothing waits, so a driver can
        // start sending from its handler. Writing the bit again while it is set does not.
        if (value & ~settings_.ier & ier::transmitter_empty)
            emptied_ = unsent_.empty();
        settings_.ier = value & ier_bits;
        break;
    case interrupt_id:
        control_fifos(value);
        break;
    case line_control:
        control_line(value);
        break;
    case modem_control:
        settings_.mcr = value & mcr_bits;
        break;
    case scratch:
        scratch_ = value;
        break;
    default:
        break;
    }
}

u32 Uart::read(u32 address, unsigned)
{
    if (!present_)
        return floating_bus;
    const u8 value = read_register(address - base);
    drive_line();
    return value;
}

void Uart::write(u32 address, unsigned, u32 value)
{
    if (!present_)
        return;
    // Copied before the write, so that the listener can compare. It is called after every write,
    // even one that changed no setting.
    const Settings before = settings_;
    write_register(address - base, u8(value));
    on_settings_change(before);
    drive_line();
}

} // namespace sim
