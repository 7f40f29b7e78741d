// The registers of a 16550A.
#pragma once

#include "abi/termios.h"

namespace uart_register {
enum : unsigned {
    data = 0,
    ier = 1,
    divisor_low = 0, // these two while `lcr::divisor_latch` is set
    divisor_high = 1,
    iir = 2, // read
    fcr = 2, // written
    lcr = 3,
    mcr = 4,
    lsr = 5,
    msr = 6,
    count = 8,
    interface_select = 8, // the board's own
};
} // namespace uart_register

namespace ier {
constexpr u8 receive = 0x01;
constexpr u8 transmit = 0x02;
constexpr u8 line_status = 0x04;
constexpr u8 modem_status = 0x08;
} // namespace ier

namespace iir {
constexpr u8 nothing_pending = 0x01;
} // namespace iir

namespace fcr {
constexpr u8 enable = 0x01;
constexpr u8 clear_both = 0x06;
constexpr u8 trigger_at_8 = 0x80;
} // namespace fcr

namespace lcr {
constexpr u8 word_length = 0x03; // the bits beyond five
constexpr u8 two_stop_bits = 0x04;
constexpr u8 parity = 0x08;
constexpr u8 even_parity = 0x10;
constexpr u8 stick_parity = 0x20;
constexpr u8 send_break = 0x40;
constexpr u8 divisor_latch = 0x80;
} // namespace lcr

namespace mcr {
constexpr u8 dtr = 0x01;
constexpr u8 rts = 0x02;
constexpr u8 out1 = 0x04;
constexpr u8 out2 = 0x08; // connects the interrupt
} // namespace mcr

namespace lsr {
constexpr u8 data_ready = 0x01;
constexpr u8 overrun = 0x02;
constexpr u8 parity_error = 0x04;
constexpr u8 framing_error = 0x08;
constexpr u8 line_break = 0x10;
constexpr u8 holding_empty = 0x20;
constexpr u8 transmitter_empty = 0x40;
} // namespace lsr

namespace msr {
constexpr u8 cts_changed = 0x01;
constexpr u8 dsr_changed = 0x02;
constexpr u8 ring_ended = 0x04;
constexpr u8 carrier_changed = 0x08;
constexpr u8 any_change = 0x0f;
constexpr u8 cts = 0x10;
constexpr u8 dsr = 0x20;
constexpr u8 ring = 0x40;
constexpr u8 carrier = 0x80;
} // namespace msr

// At address 0 it behaves as one that is absent.
struct uart {
    static constexpr u8 floating_bus = 0xff;

    address_t base;

    u8 read(unsigned offset) const
    {
        return base ? *pointer_to<volatile u8>(base + offset) : floating_bus;
    }

    void write(unsigned offset, u8 value) const
    {
        if (base)
            *pointer_to<volatile u8>(base + offset) = value;
    }

    bool absent() const { return read(uart_register::lsr) == floating_bus; }
    bool transmitter_empty() const { return read(uart_register::lsr) & lsr::transmitter_empty; }

    void set_break(bool on) const
    {
        u8 format = read(uart_register::lcr) & ~lcr::send_break;
        write(uart_register::lcr, on ? format | lcr::send_break : format);
    }

    void program(u8 format, unsigned divisor) const
    {
        write(uart_register::lcr, format | lcr::divisor_latch);
        write(uart_register::divisor_low, divisor);
        write(uart_register::divisor_high, divisor >> 8);
        write(uart_register::lcr, format);
    }
};

// The line control value for a terminal's control modes.
constexpr u8 line_format(u32 cflag)
{
    return (cflag & CSIZE) / CS6 | (cflag & CSTOPB ? lcr::two_stop_bits : 0) |
           (cflag & PARENB ? lcr::parity : 0) | (cflag & PARODD ? 0 : lcr::even_parity) |
           (cflag & CMSPAR ? lcr::stick_parity : 0);
}
