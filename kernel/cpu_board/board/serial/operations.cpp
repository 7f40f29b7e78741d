// The terminal operations that move data and control its flow.

#include "core/scheduler.h"
#include "cpu_board/page.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "port.h"

#include <algorithm>

// Moves output from the terminal layer into a port's ring and controls the transmit interrupt that
// lets it drain. A write puts its bytes behind those already held, then calls rs_flush_chars,
// which goes through rs_start to switch the interrupt on unless the terminal is stopped. Flow
// control uses the same interrupt and `x_char`, which goes out before the ring. The interrupt
// handler shares these fields, so a step that reads the ring's fields and then updates them masks
// interrupts.
u8* serial_tmp_buf;

namespace {

constexpr size_t RING_SIZE = serial_open_port::ring_size;
constexpr long POLLS_PER_CHARACTER = 5;

constinit counting_sem tmp_buf_sem;

// One slot stays unused, so the ring holds at most 4095 bytes. Without a ring there is no room,
// and writes queue nothing instead of reaching through a null pointer.
size_t room_in(const serial_open_port& port)
{
    return port.ring ? RING_SIZE - 1 - port.ring_count : 0;
}

size_t enqueue(serial_open_port& port, const u8* bytes, size_t count)
{
    // Room, head and count must describe the same moment, although the handler changes the ring
    // too.
    interrupt_guard masked;
    count = std::min(count, room_in(port));
    size_t head = (port.ring_tail + port.ring_count) % RING_SIZE;
    // With the tail at 4000 and 50 bytes held, head is 4050: of 100 new bytes, 46 fill the end of
    // the ring and 54 continue at its start.
    size_t before_wrap = std::min(count, RING_SIZE - head);
    if (before_wrap)
        memcpy(port.ring + head, bytes, before_wrap);
    if (count > before_wrap)
        memcpy(port.ring, bytes + before_wrap, count - before_wrap);
    port.ring_count += count;
    return count;
}

long enqueue_from_user(serial_open_port& port, user_ptr<const u8> source, size_t count)
{
    static_assert(RING_SIZE <= PAGE_SIZE);

    // All writers share one buffer, so each keeps its turn from the copy in until its last byte is
    // queued.
    semaphore_guard turn{tmp_buf_sem};
    size_t queued = 0;
    while (size_t piece = std::min(count - queued, room_in(port))) {
        // The copy reports how many bytes it could not fetch, so `piece` shrinks to what arrived.
        // Bytes fetched before a fault are still queued; -EFAULT is returned only if there were
        // none.
        piece -= user_copy_in(serial_tmp_buf, source + queued, piece);
        if (!piece)
            return queued ? static_cast<long>(queued) : -EFAULT;
        // The room is measured again here, so fewer bytes than `piece` may go in. Adding the
        // actual number makes the next round fetch the rest again.
        queued += enqueue(port, serial_tmp_buf, piece);
    }
    return queued;
}

void rs_flush_chars(tty_record& tty)
{
    if (!tty.stopped && !tty.hw_stopped)
        rs_start(tty);
}

long rs_write(tty_record& tty, tty_source bytes, size_t count)
{
    serial_open_port& port = port_of(tty);
    long result = bytes.from_user() ? enqueue_from_user(port, bytes.in_user(), count)
                                    : static_cast<long>(enqueue(port, bytes.in_kernel(), count));
    rs_flush_chars(tty);
    return result;
}

// Only queues, and drops the character if the ring is full. Sending begins with rs_flush_chars.
void rs_put_char(tty_record& tty, u8 character)
{
    serial_open_port& port = port_of(tty);
    interrupt_guard masked;
    if (room_in(port))
        port.ring[(port.ring_tail + port.ring_count++) % RING_SIZE] = character;
}

size_t rs_write_room(tty_record& tty)
{
    return room_in(port_of(tty));
}

size_t rs_chars_in_buffer(tty_record& tty)
{
    return port_of(tty).ring_count;
}

void rs_flush_buffer(tty_record& tty)
{
    if (!tty.driver_data)
        return;
    // The tail can stay where it is, since the next byte is placed relative to it.
    port_of(tty).ring_count = 0;
    tty_wake_writers(tty);
}

void rs_send_char(tty_record& tty, u8 character)
{
    serial_open_port& port = port_of(tty);
    port.x_char = character;
    // A zero only withdraws the pending character and leaves the interrupt as it is.
    if (character && port.ring)
        port.enable_interrupt(ier::transmit, true);
}

void rs_throttle(tty_record& tty)
{
    if (tty.input_mode(IXOFF))
        rs_send_char(tty, tty.termios->c_cc[VSTOP]);
    if (tty.control_mode(CRTSCTS))
        port_of(tty).change_modem_lines(0, mcr::rts);
}

void rs_unthrottle(tty_record& tty)
{
    serial_open_port& port = port_of(tty);
    interrupt_guard masked;

    // A stop character that has not left yet is simply taken back.
    if (tty.input_mode(IXOFF))
        rs_send_char(tty, port.x_char ? 0 : tty.termios->c_cc[VSTART]);
    if (tty.control_mode(CRTSCTS))
        port.change_modem_lines(mcr::rts, 0);
}

void rs_stop(tty_record& tty)
{
    serial_open_port& port = port_of(tty);
    interrupt_guard masked;
    // A pending `x_char` still needs the transmit interrupt, even though the ring is to stop.
    if (!port.x_char)
        port.enable_interrupt(ier::transmit, false);
}

void rs_break(tty_record& tty, bool on)
{
    interrupt_guard masked;
    port_of(tty).chip.set_break(on);
}

} // namespace

void rs_start(tty_record& tty)
{
    serial_open_port& port = port_of(tty);
    if (port.ring_count)
        port.enable_interrupt(ier::transmit, true);
}

// No interrupt tells when the last bit has left.
void rs_wait_until_sent(tty_record& tty, long ticks)
{
    serial_open_port& port = port_of(tty);
    int fifo_size = port.desc->xmit_fifo_size;
    if (port.desc->type == UART_UNKNOWN || !fifo_size)
        return;

    long limit = ticks ? std::min(ticks, 2 * port.timeout) : 2 * port.timeout;
    // With a timeout of 162 ticks and a FIFO of 16, one character takes 10 ticks and the polls are
    // 2 apart. Short timeouts divide down to 0, which the next line raises to 1.
    long interval = (port.timeout - TIMEOUT_SLACK) / fifo_size / POLLS_PER_CHARACTER;
    interval = std::max(std::min(interval, limit), 1L);
    for (u32 too_late = jiffies + limit + 1; !port.chip.transmitter_empty();) {
        // Must be set before each sleep, since schedule_timeout does not sleep in a task still
        // marked as running.
        set_current_state(task_state::interruptible);
        schedule_timeout(interval);
        if (signal_pending() || time_reached(too_late))
            return;
    }
}

constinit const tty_driver_ops serial_operations = {
    .open = rs_open,
    .close = rs_close,
    .write = rs_write,
    .put_char = rs_put_char,
    .flush_chars = rs_flush_chars,
    .write_room = rs_write_room,
    .chars_in_buffer = rs_chars_in_buffer,
    .ioctl = rs_ioctl,
    .set_termios = serial_set_termios,
    .throttle = rs_throttle,
    .unthrottle = rs_unthrottle,
    .stop = rs_stop,
    .start = rs_start,
    .hangup = rs_hangup,
    .set_break = rs_break,
    .flush_buffer = rs_flush_buffer,
    .wait_until_sent = rs_wait_until_sent,
    .send_char = rs_send_char,
};
