// The serial interface unit: a 16550A with both FIFOs and the modem lines. A byte written leaves at
// once, unless a script holds the transmitter.
#pragma once

#include "board/interrupt_unit.h"

#include <deque>

namespace sim {

// clang-format off
namespace ier { enum : u8 { received = 1, transmitter_empty = 2, line_status = 4, modem = 8 }; }
namespace iir {
enum : u8 {
    modem = 0, none = 1, transmitter_empty = 2, received = 4, line_status = 6, timeout = 0x0c,
    // Added to one of the identifications above while the FIFOs are on, so a guest must mask it
    // off before comparing.
    fifos_on = 0xc0,
};
}
namespace fcr { enum : u8 { enable = 1, clear_receiver = 2, clear_transmitter = 4 }; }
namespace lcr { enum : u8 { send_break = 0x40, divisor_latch = 0x80 }; }
namespace mcr { enum : u8 { dtr = 1, rts = 2 }; }
namespace lsr {
// `all_sent` is two bits, 0x20 for an empty holding register and 0x40 for an idle transmitter;
// here they change together.
enum : u8 { ready = 1, overrun = 2, parity = 4, framing = 8, break_ = 0x10, all_sent = 0x60 };
}
namespace msr { enum : u8 { cts = 0x10, dsr = 0x20, ring = 0x40, carrier = 0x80 }; }
// clang-format on

class Uart final : Device {
public:
    static constexpr u32 base = 0x0c000000;
    // Each value is the register's byte offset from `base`, so the order must not change.
    enum Register : u32 {
        data,
        interrupt_enable,
        interrupt_id, // FIFO control when written
        line_control,
        modem_control,
        line_status,
        modem_status,
        scratch,
        interface_select,
    };

    // Ten bits a character (start, eight data, stop) at 115200 baud, about 87 microseconds,
    // whatever divisor the guest sets.
    static constexpr Time character_time = second * 10 / 115200;

    struct Character {
        u8 value;
        u8 errors = 0; // bits of the line status
    };

    // The guest's control registers, grouped so that a copy can show a listener the state before a
    // write.
    struct Settings {
        u16 divisor = 0;
        u8 ier = 0;
        u8 fcr = 0;
        u8 lcr = 0;
        u8 mcr = 0;
    };

    struct Counters {
        // Bytes handed to `on_transmit`; those cleared from the FIFO before leaving are not
        // counted.
        u64 sent = 0;
        u64 breaks = 0;
        // Set when a break ends, so during a break it still holds the previous length.
        Time last_break = 0;
    };

    Uart(Bus& bus, Clock& clock, InterruptUnit& interrupts);

    // Both hooks are called without a check, so replace them with a callable; an empty
    // `std::function` would throw.
    std::function<void(u8)> on_transmit = [](u8) {};
    std::function<void(const Settings& before)> on_settings_change = [](const Settings&) {};

    // The limit is 1 while the FIFOs are off. Callers that skip this test risk an overrun.
    bool has_room() const { return received_.size() < fifo_depth(); }
    void receive(Character character);
    // `line` is one of the `msr` bits, not a change bit.
    void set_modem_line(u8 line, bool on);
    void set_present(bool present);
    void hold_transmitter(bool hold);

    const Settings& settings() const { return settings_; }
    const Counters& counters() const { return counters_; }
    std::size_t unread() const { return received_.size(); }

private:
    u32 read(u32 address, unsigned size) override;
    void write(u32 address, unsigned size, u32 value) override;

    u8 read_register(u32 number);
    void write_register(u32 number, u8 value);
    u8 take_received();
    u8 take_line_status();
    void control_fifos(u8 value);
    void control_line(u8 value);
    void transmit();
    void restart_timeout();

    std::size_t fifo_depth() const;
    std::size_t trigger_level() const;
    u8 line_errors() const;
    u8 most_urgent_interrupt() const;
    void drive_line();

    Clock& clock_;
    InterruptUnit& interrupts_;
    Alarm timeout_;
    Settings settings_;
    Counters counters_;
    std::deque<Character> received_;
    // Holds bytes between writes only while the transmitter is held.
    std::deque<u8> unsent_;
    // Starts with the far end connected and no change bits, so enabling modem interrupts reports
    // nothing at first.
    u8 modem_status_ = msr::cts | msr::dsr | msr::carrier;
    u8 scratch_ = 0;
    Time break_start_ = 0;
    bool overrun_ = false;
    // Stays set until a character is stored or taken, or the receiver is cleared.
    bool timed_out_ = false;
    bool emptied_ = false; // the transmitter has run empty and nobody has been told yet
    bool present_ = true;
    bool held_ = false;
};

} // namespace sim
