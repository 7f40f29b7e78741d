// Bringing the UART up and down, and programming it from a terminal's settings.

#include "abi/errno.h"
#include "core/task.h"
#include "cpu_board/irq.h"
#include "memory/page_alloc.h"
#include "port.h"

namespace {

// Starts and stops the UART and turns terminal settings into a divisor, a line format, a FIFO
// trigger and error masks. serial_startup claims the interrupt, enters the port in
// serial_irq_ports, programs the speed and marks the port initialised last; serial_shutdown undoes
// this and returns at once if that mark is missing. Startup, changed settings and configuration
// requests meet in serial_change_speed, which does nothing without an attached terminal.
constexpr long FIRST_POLL_TICKS = 2;
constexpr unsigned SLOWEST_FIFO_SPEED = 2400; // below it every character interrupts
constexpr int CUSTOM_SPEED = 38400;
constexpr int FRACTIONAL_SPEED = 134; // stands for 134.5
constexpr u32 STATUS_INPUT_MODES = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;

int claim_interrupt(serial_open_port& port)
{
    const serial_port_desc& desc = *port.desc;
    u32 flags = desc.flags & serial_flag::share_irq ? irq_flag::shared : irq_flag::fast;
    // The handler finds its port by the line number, so the cookie is null, and the calls to
    // free_irq have to pass null too.
    return request_irq(desc.irq, serial_interrupt, flags, "serial", nullptr);
}

// Reading these registers is what clears the pending causes; the values are of no use. start_uart
// does it before and after its setup, so no stale cause is left over.
void clear_pending_interrupts(uart chip)
{
    using namespace uart_register;
    for (unsigned offset : {uart_register::lsr, data, uart_register::iir, uart_register::msr})
        chip.read(offset);
}

// The administrator gets a terminal all the same, through which to configure the port.
int unusable(serial_open_port& port, int error)
{
    // An error of 0, as for an unconfigured port, lets any caller through, but with io_error set.
    if (error && !capable(capability::sys_admin))
        return error;
    if (port.tty)
        port.tty->set_flag(tty_flag::io_error);
    return 0;
}

void start_uart(serial_open_port& port)
{
    clear_pending_interrupts(port.chip);
    // Also clears the divisor latch bit, without which the data and interrupt registers could not
    // be reached. serial_change_speed sets the real format later.
    port.chip.write(uart_register::lcr, lcr::word_length);
    port.mcr = port.desc->irq == NO_IRQ ? 0 : mcr::out2;
    port.change_modem_lines(has_speed(*port.tty->termios) ? mcr::dtr | mcr::rts : 0, 0);
    port.ier = 0;
    port.enable_interrupt(ier::receive | ier::line_status | ier::modem_status, true);
    clear_pending_interrupts(port.chip);
}

unsigned divisor_for(const serial_open_port& port)
{
    const serial_port_desc& desc = *port.desc;
    int speed = tty_get_baud_rate(*port.tty);
    // Under speed_custom, 38400 stands for the custom divisor. That may be 0, which choose_divisor
    // then replaces.
    if (speed == CUSTOM_SPEED &&
        (port.flags & serial_flag::speed_field) == serial_flag::speed_custom)
        return desc.custom_divisor;
    // Doubled to stay with integers: a base of 115200 gives 230400 / 269 = 856, where dividing by
    // 134 would give 859.
    if (speed == FRACTIONAL_SPEED)
        return 2U * desc.baud_base / (2 * FRACTIONAL_SPEED + 1);
    // A speed above the base gives 0, which choose_divisor takes as a speed that cannot be made.
    return desc.baud_base / (speed ? speed : DEFAULT_SPEED);
}

// A speed that the port cannot make gives way to the previous one, or else to the default.
unsigned choose_divisor(const serial_open_port& port, const termios* previous)
{
    unsigned divisor = divisor_for(port);
    if (!divisor && previous) {
        // Only the speed bits go back, and they go into the terminal's own settings, so that these
        // show the speed really used.
        u32& modes = port.tty->termios->c_cflag;
        modes = (modes & ~CBAUD) | (previous->c_cflag & CBAUD);
        divisor = divisor_for(port);
    }
    return divisor ? divisor : port.desc->baud_base / DEFAULT_SPEED;
}

unsigned bits_per_character(u8 format)
{
    constexpr unsigned shortest = 7; // five, with the start bit and a stop bit
    // The length bits run from 0 for five data bits to 3 for eight: eight bits without parity and
    // with one stop bit make 7 + 3 = 10.
    return shortest + (format & lcr::word_length) + ((format & lcr::two_stop_bits) != 0) +
           ((format & lcr::parity) != 0);
}

// receive() drops a character whose status meets the ignore mask, and reports only those errors of
// the others that the read mask lets through.
void set_status_masks(serial_open_port& port, const tty_record& tty)
{
    constexpr u8 damage = lsr::parity_error | lsr::framing_error;

    port.read_status_mask = lsr::overrun | lsr::holding_empty | lsr::data_ready;
    if (tty.input_mode(INPCK))
        port.read_status_mask |= damage;
    if (tty.input_mode(BRKINT | PARMRK))
        port.read_status_mask |= lsr::line_break;

    port.ignore_status_mask = tty.input_mode(IGNPAR) ? damage : 0;
    if (tty.input_mode(IGNBRK))
        port.ignore_status_mask |= lsr::line_break | (tty.input_mode(IGNPAR) ? lsr::overrun : 0);
    // A received character always has data_ready set, so with the receiver off each one is read
    // and dropped.
    if (!tty.control_mode(CREAD))
        port.ignore_status_mask |= lsr::data_ready;
}

} // namespace

int serial_startup(serial_open_port& port)
{
    // Allocated before interrupts are masked, since this may sleep. The page is given back on each
    // return that comes before release().
    owned_page ring = owned_page::allocate_zeroed();
    if (!ring)
        return -ENOMEM;

    interrupt_guard masked;
    const serial_port_desc& desc = *port.desc;
    // Another open may have started the port during the allocation.
    if (port.has(serial_flag::initialised))
        return 0;
    if (!desc.configured())
        return unusable(port, 0);
    port.chip.write(uart_register::fcr, fcr::clear_both);
    if (port.chip.absent())
        return unusable(port, -ENODEV);

    // The request may sleep, during which another open may start the port.
    int error = claim_interrupt(port);
    mask_interrupts();
    // If the port is initialised by now, the other open holds the interrupt, and this one can
    // share the running port.
    if (error)
        return port.has(serial_flag::initialised) ? 0 : unusable(port, error);

    // After a hang-up in any sleep so far, nobody would serve the UART or ever shut it down.
    if (!port.tty) {
        free_irq(desc.irq, nullptr);
        return 0;
    }
    port.ring = pointer_to<u8>(ring.release());
    port.ring_tail = port.ring_count = 0;
    // The ring must be in place before this, because serve() uses it as soon as it finds the port
    // here.
    serial_irq_ports[desc.irq] = &port;
    start_uart(port);
    port.tty->clear_flag(tty_flag::io_error);
    arm_serial_timer(FIRST_POLL_TICKS);
    serial_set_alternate_speed(port);
    serial_change_speed(port);
    port.flags |= serial_flag::initialised;
    return 0;
}

void serial_shutdown(serial_open_port& port)
{
    interrupt_guard masked;
    if (!port.has(serial_flag::initialised))
        return;

    // The waiters find no counter changed, which wait_for_lines reads as a shutdown.
    wake_interruptible_sleepers(port.modem_wait);
    // Cleared before the ring is freed, so that neither the interrupt nor the timer can reach the
    // old ring.
    serial_irq_ports[port.desc->irq] = nullptr;
    free_irq(port.desc->irq, nullptr);
    free_pages(address_of(std::exchange(port.ring, nullptr)), 0);
    port.ring_count = 0;

    port.enable_interrupt(port.ier, false);
    port.chip.set_break(false);
    // Without a terminal there is no HUPCL to ask, and DTR and RTS drop; OUT2 drops in either
    // case.
    bool hang_up = !port.tty || port.tty->control_mode(HUPCL);
    port.change_modem_lines(0, mcr::out2 | (hang_up ? mcr::dtr | mcr::rts : 0));
    port.chip.write(uart_register::fcr, fcr::clear_both);
    if (port.tty)
        port.tty->set_flag(tty_flag::io_error);
    port.flags &= ~serial_flag::initialised;
}

void serial_set_alternate_speed(serial_open_port& port)
{
    static constexpr struct {
        u32 field;
        int speed;
    } alternates[] = {{serial_flag::speed_57600, 57600},
                      {serial_flag::speed_115200, 115200},
                      {serial_flag::speed_230400, 230400},
                      {serial_flag::speed_460800, 460800}};

    if (!port.tty)
        return;
    // The speed field holds one choice and is compared as a whole. Any value not in the table,
    // such as speed_custom, leaves 0.
    port.tty->alt_speed = 0;
    for (auto [field, speed] : alternates)
        if ((port.flags & serial_flag::speed_field) == field)
            port.tty->alt_speed = speed;
}

void serial_change_speed(serial_open_port& port, const termios* previous)
{
    if (!port.tty)
        return;
    const tty_record& tty = *port.tty;
    const serial_port_desc& desc = *port.desc;
    u8 format = line_format(tty.termios->c_cflag);

    interrupt_guard masked;
    port.divisor = choose_divisor(port, previous);
    // The time to send a full FIFO, in ticks, multiplied before dividing to keep precision: 10
    // bits, 16 characters, HZ of 100, divisor 12 and base 115200 give 192000 / 115200 = 1, plus
    // the slack.
    port.timeout =
        bits_per_character(format) * desc.xmit_fifo_size * HZ * port.divisor / desc.baud_base +
        TIMEOUT_SLACK;

    port.set_flag(serial_flag::cts_flow, tty.control_mode(CRTSCTS));
    port.set_flag(serial_flag::check_carrier, !tty.control_mode(CLOCAL));
    port.enable_interrupt(
        ier::modem_status,
        port.has(serial_flag::watch_modem | serial_flag::cts_flow | serial_flag::check_carrier));
    set_status_masks(port, tty);

    port.chip.program(format, port.divisor);
    // With a base of 115200, divisor 12 gives 9600 and the trigger at eight; divisor 96 gives 1200
    // and no such trigger.
    bool fast = desc.baud_base / port.divisor >= SLOWEST_FIFO_SPEED;
    port.chip.write(uart_register::fcr, fcr::enable | (fast ? fcr::trigger_at_8 : 0));
}

void serial_set_termios(tty_record& tty, const termios& old)
{
    const termios& now = *tty.termios;
    if (now.c_cflag == old.c_cflag && !((now.c_iflag ^ old.c_iflag) & STATUS_INPUT_MODES))
        return;
    serial_open_port& port = port_of(tty);
    serial_change_speed(port, &old);

    // Tested after the speed change, because now refers to the live settings, in which
    // choose_divisor may have put the old speed back.
    if (has_speed(old) && !has_speed(now))
        port.change_modem_lines(0, mcr::dtr | mcr::rts);
    if (!has_speed(old) && has_speed(now)) {
        // A throttled terminal under hardware flow control keeps RTS down, or the other side would
        // start sending again.
        bool holding_off = tty.control_mode(CRTSCTS) && tty.has_flag(tty_flag::throttled);
        port.change_modem_lines(holding_off ? mcr::dtr : mcr::dtr | mcr::rts, 0);
    }
    // Without cts_flow, check_modem_status no longer clears hw_stopped, so output held back by CTS
    // would never resume.
    if (old.c_cflag & CRTSCTS && !tty.control_mode(CRTSCTS)) {
        tty.hw_stopped = false;
        rs_start(tty);
    }
}
