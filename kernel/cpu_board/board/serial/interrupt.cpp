// Serving the UART: from its interrupt, and from a timer in case an interrupt was lost.

#include "core/timer.h"
#include "port.h"

#include <algorithm>

// Moves characters between the UART and the terminal. The table leads from an interrupt line to
// the running port: serial_startup fills a slot, serial_shutdown empties it, and both the
// interrupt handler and the timer go through it to serve(). A pass of serve() takes input, paces
// the receiver, follows the modem lines and then refills the transmitter. Waking writers is left
// to the bottom half, which runs the queued task.
serial_open_port* serial_irq_ports[SERIAL_IRQ_LIMIT];

namespace {

// Bounds one call of serve(), so a UART that keeps reporting work cannot hold the processor there.
constexpr int MAX_PASSES = 258;
constexpr int MAX_IGNORED = 100;
constexpr size_t WAKE_WRITERS_BELOW = 256;
constexpr long POLL_INTERVAL = 10 * HZ;
constexpr long LONGEST_TIMEOUT = 60 * HZ;

constinit task_queue serial_queue;

void schedule_write_wakeup(serial_open_port& port)
{
    // serial_write_wakeup does nothing without this mark, so detach() can cancel a queued wakeup
    // by clearing it.
    port.wakeup_pending = true;
    task_queue_add(port.wakeup_task, serial_queue);
    bh_raise(bottom_half::serial);
}

// Returns the status without the errors that a break brings with it.
u8 count_errors(serial_counters& counters, u8 status)
{
    // At most one of break, parity and framing is counted for a character, in that order; an
    // overrun is counted besides.
    if (status & lsr::line_break) {
        ++counters.brk;
        status &= ~(lsr::parity_error | lsr::framing_error);
    } else if (status & lsr::parity_error) {
        ++counters.parity;
    } else if (status & lsr::framing_error) {
        ++counters.frame;
    }
    if (status & lsr::overrun)
        ++counters.overrun;
    return status;
}

// Receives the status after read_status_mask, so an error the terminal did not ask for comes out
// as normal.
tty_input flag_for(u8 status)
{
    if (status & lsr::line_break)
        return tty_input::line_break;
    if (status & lsr::parity_error)
        return tty_input::parity_error;
    return status & lsr::framing_error ? tty_input::framing_error : tty_input::normal;
}

// Takes the line status that announced the data, and returns the latest.
u8 receive(serial_open_port& port, tty_record& tty, u8 status)
{
    int ignored = 0;
    // A full flip area ends the loop and leaves the rest in the UART. The loop step reads a fresh
    // status, also after an ignored character.
    for (; status & lsr::data_ready && !tty.flip.full();
         status = port.chip.read(uart_register::lsr)) {
        // The error bits belong to the character at the head of the FIFO, so the status must be
        // read before this read removes it.
        u8 character = port.chip.read(uart_register::data);
        ++port.desc->counters.rx;
        status = count_errors(port.desc->counters, status);
        if (status & port.ignore_status_mask) {
            // Ignored characters take no room in the flip area, so this count has to end a long
            // run of them: the 101st leaves the loop.
            if (++ignored > MAX_IGNORED)
                break;
            continue;
        }

        status &= port.read_status_mask;
        if (status & lsr::line_break && port.has(serial_flag::break_is_sak))
            do_SAK(tty);
        // An overrun is not damage to this character, so it gets an entry of its own behind it, if
        // there is room.
        tty.flip.store(character, flag_for(status));
        if (status & lsr::overrun && !tty.flip.full())
            tty.flip.store(0, tty_input::overrun);
    }
    tty_flip_buffer_push(tty);
    return status;
}

// Input that has to stay in the UART would interrupt without pause, and so keep the flip area from
// ever being emptied. The timer watches for room instead.
void pace_receiver(serial_open_port& port, const tty_record& tty)
{
    port.enable_interrupt(ier::receive, !tty.flip.full());
    if (tty.flip.full())
        arm_serial_timer(1);
}

void count_modem_changes(serial_open_port& port, u8 status)
{
    serial_counters& counters = port.desc->counters;
    counters.rng += (status & msr::ring_ended) != 0;
    counters.dsr += (status & msr::dsr_changed) != 0;
    counters.dcd += (status & msr::carrier_changed) != 0;
    counters.cts += (status & msr::cts_changed) != 0;
    // The counters are updated first, because wait_for_lines compares them on waking to learn
    // which line changed.
    wake_interruptible_sleepers(port.modem_wait);
}

void check_modem_status(serial_open_port& port, tty_record& tty)
{
    // Reading this register clears its change bits in the UART, so this one value has to serve the
    // counters, the carrier and flow control.
    u8 status = port.chip.read(uart_register::msr);
    if (status & msr::any_change)
        count_modem_changes(port, status);

    // Carrier gained lets waiting opens go on. Carrier lost hangs up, unless the callout device is
    // active and callout_no_hangup is set.
    if (port.has(serial_flag::check_carrier) && status & msr::carrier_changed) {
        if (status & msr::carrier)
            wake_interruptible_sleepers(port.open_wait);
        else if (!port.has(serial_flag::callout_active) ||
                 !port.has(serial_flag::callout_no_hangup))
            tty_hangup(tty);
    }

    bool clear_to_send = status & msr::cts;
    // Equal values mean that the two disagree: stopped although CTS is up, or running although it
    // is down. Otherwise there is nothing to switch.
    if (port.has(serial_flag::cts_flow) && tty.hw_stopped == clear_to_send) {
        tty.hw_stopped = !clear_to_send;
        port.enable_interrupt(ier::transmit, clear_to_send);
        if (clear_to_send)
            schedule_write_wakeup(port);
    }
}

void transmit(serial_open_port& port, const tty_record& tty)
{
    // Sent ahead of the ring and even while the terminal is stopped; zero means that none is
    // waiting.
    if (port.x_char) {
        port.chip.write(uart_register::data, std::exchange(port.x_char, 0));
        ++port.desc->counters.tx;
        return;
    }
    if (!port.ring_count || tty.stopped || tty.hw_stopped)
        return port.enable_interrupt(ier::transmit, false);

    // serve() calls this only with the holding register empty, so a whole FIFO is written without
    // asking again. The index wraps: in a ring of 4096 with the tail at 4090, 16 characters come
    // from 4090 to 4095 and 0 to 9, and the tail becomes 10.
    size_t count = std::min<size_t>(port.ring_count, port.desc->xmit_fifo_size);
    const uart chip = port.chip;
    for (size_t at = port.ring_tail, end = at + count; at < end; ++at)
        chip.write(uart_register::data, port.ring[at % port.ring_size]);
    port.ring_tail = (port.ring_tail + count) % port.ring_size;
    port.ring_count -= count;
    port.desc->counters.tx += count;

    if (port.ring_count < WAKE_WRITERS_BELOW)
        schedule_write_wakeup(port);
    if (!port.ring_count)
        port.enable_interrupt(ier::transmit, false);
}

void serve(serial_open_port* port)
{
    if (!port || !port->tty)
        return;

    tty_record& tty = *port->tty;
    int passes = 0;
    do {
        u8 status = port->chip.read(uart_register::lsr);
        if (status & lsr::data_ready)
            status = receive(*port, tty, status);
        // Also runs when no data came, so the receive interrupt is switched on again once the flip
        // area has room.
        pace_receiver(*port, tty);
        check_modem_status(*port, tty);
        if (status & lsr::holding_empty)
            transmit(*port, tty);
    } while (++passes < MAX_PASSES &&
             !(port->chip.read(uart_register::iir) & iir::nothing_pending));
    port->last_active = jiffies;
}

} // namespace

void serial_interrupt(unsigned line, void*, entry_frame&)
{
    serve(serial_irq_ports[line]);
}

void serial_bottom_half()
{
    task_queue_run(serial_queue);
}

void serial_write_wakeup(void* record)
{
    serial_open_port& port = *static_cast<serial_open_port*>(record);
    if (port.tty && std::exchange(port.wakeup_pending, false))
        tty_wake_writers(*port.tty);
}

void arm_serial_timer(long ticks)
{
    // There is one deadline for all callers, and a later call replaces an earlier one.
    interrupt_guard masked;
    timer_table[SERIAL_TIMER].expires = jiffies + ticks;
    timer_active |= 1U << SERIAL_TIMER;
}

void serial_timer()
{
    interrupt_guard masked;
    // A port in the NO_IRQ slot is polled at about half its FIFO time: a timeout of 20 with a
    // slack of 2 gives 20 / 2 - 2 = 8 ticks, and the result is at least 1.
    if (serial_open_port* polled = serial_irq_ports[NO_IRQ])
        arm_serial_timer(
            std::max(std::min(polled->timeout, LONGEST_TIMEOUT) / 2 - TIMEOUT_SLACK, 1L));
    else
        arm_serial_timer(POLL_INTERVAL);
    // Comes after the rearming, so that pace_receiver can still shorten the wait to one tick; the
    // other order would overwrite its deadline.
    for (serial_open_port* port : serial_irq_ports)
        serve(port);
}
