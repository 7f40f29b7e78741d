/*
 * Feeds queued characters to the UART one at a time, paced by a single alarm. Queuing text arms
 * the alarm, and each delivery arms it again while anything waits. Characters from `send` go first
 * and need only room, while typed ones also wait for the guest to listen, which is judged from its
 * register writes.
 */
#include "board/serial_input.h"

namespace sim {

namespace {

// A driver that has just opened the port still empties the receiver and resets the FIFOs.
constexpr Time settling_time = 50 * millisecond;
// The wait before another try when nothing could be delivered.
constexpr Time patience = millisecond;

} // namespace

SerialInput::SerialInput(Clock& clock, Uart& uart)
    : clock_(clock), uart_(uart), alarm_(clock, [this] { deliver(); })
{
    // Takes over the UART's only settings hook and captures `this`, so this object must stay in
    // place while the UART is in use.
    uart.on_settings_change = [this](const Uart::Settings& before) { settings_changed(before); };
}

void SerialInput::type(std::string_view text)
{
    typed_.insert(typed_.end(), text.begin(), text.end());
    start();
}

void SerialInput::send(Uart::Character character)
{
    sent_.push_back(character);
    start();
}

void SerialInput::settings_changed(const Uart::Settings& before)
{
    const Uart::Settings& after = uart_.settings();
    // A change of RTS, either way, replaces what `throttle` set and makes the guest settle again.
    if ((before.mcr ^ after.mcr) & mcr::rts) {
        throttled_ = !(after.mcr & mcr::rts);
        settled_ = never;
    }
    // The wait starts at once if receive interrupts are already on, otherwise when the guest
    // enables them.
    if (settled_ == never && after.ier & ier::received)
        settled_ = clock_.now + settling_time;
}

bool SerialInput::guest_listens() const
{
    return uart_.settings().ier & ier::received && clock_.now >= settled_ && !throttled_;
}

void SerialInput::start()
{
    // An alarm already set is left alone, so more input does not postpone the character that is
    // due.
    if (waiting() && !alarm_.is_set())
        alarm_.set(clock_.now + Uart::character_time);
}

void SerialInput::deliver()
{
    if (uart_.has_room() && !sent_.empty()) {
        uart_.receive(sent_.front());
        sent_.pop_front();
    } else if (uart_.has_room() && !typed_.empty() && guest_listens()) {
        uart_.receive({typed_.front()});
        typed_.pop_front();
    } else {
        alarm_.set(clock_.now + patience);
    }
    // After a retry was set above, this changes nothing; after a delivery it arms the next
    // character.
    start();
}

} // namespace sim
