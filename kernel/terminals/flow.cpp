// Keeping data moving between a driver and its line discipline: the flip area, stopping and
// starting output, and the wake-ups of both directions. Nothing here sleeps.

#include "tty_core.h"

// Passes input from a driver to the line discipline and carries stop, start and wake-up events for
// output. A driver fills one half of the flip area and pushes it; delivery, at once or from the
// timer queue, swaps the halves and hands over the full one. Stopping and starting also inform a
// linked terminal in packet mode.
void tty_flip_buffer_push(tty_record& tty)
{
    if (tty.low_latency)
        tty_flip_deliver(&tty);
    else
        task_queue_add(tty.flip.task, tq_timer);
}

void tty_flip_deliver(void* record)
{
    tty_record& tty = *static_cast<tty_record*>(record);
    tty_flip_area& flip = tty.flip;
    unsigned filled;
    size_t count;
    bool flush_due;
    {
        // Holding the area also keeps a low-latency driver from delivering into this delivery.
        interrupt_guard masked;
        // If a delivery is already running, this one is queued again with the half and count
        // untouched, so no input is lost.
        if (tty.set_flag(tty_flag::hold_flip))
            return task_queue_add(flip.task, tq_timer);
        filled = std::exchange(flip.half, !flip.half);
        count = std::exchange(flip.count, 0);
        flush_due = std::exchange(tty.flush_due, false);
    }
    // Flushing after the delivery would throw away this batch too.
    if (flush_due)
        tty.call_discipline(&ldisc_ops::flush_buffer);
    tty.call_discipline(&ldisc_ops::receive_buf, flip.buffers.characters[filled],
                        flip.buffers.flags[filled], count);
    // Released only now, because another swap would let the driver overwrite the half being read.
    tty.clear_flag(tty_flag::hold_flip);
}

void tty_announce_input(tty_record& tty)
{
    if (!tty.fasync.empty())
        kill_fasync(tty.fasync);
    if (tty.read_wait.has_sleepers())
        wake_interruptible_sleepers(tty.read_wait);
}

void tty_wake_writers(tty_record& tty)
{
    if (tty.has_flag(tty_flag::wants_write_wakeup))
        tty.call_discipline(&ldisc_ops::write_wakeup);
    if (tty.write_wait.has_sleepers())
        wake_interruptible_sleepers(tty.write_wait);
}

void tty_report_packet_event(tty_record& tty, u8 event, u8 replaced)
{
    if (!tty.link || !tty.link->packet)
        return;
    // Dropping the opposite event leaves the reader with just the latest state.
    tty.ctrl_status = (tty.ctrl_status & ~replaced) | event;
    wake_interruptible_sleepers(tty.link->read_wait);
}

void tty_stop_output(tty_record& tty)
{
    // A repeated stop neither reports nor calls the driver again.
    if (std::exchange(tty.stopped, true))
        return;
    tty_report_packet_event(tty, packet_status::stopped, packet_status::started);
    tty.call_driver(&tty_driver_ops::stop);
}

void tty_start_output(tty_record& tty)
{
    // A start cannot override flow_stopped; that has to be cleared first.
    if (!tty.stopped || tty.flow_stopped)
        return;
    // Cleared first, so that the driver and the woken writers find the terminal running.
    tty.stopped = false;
    tty_report_packet_event(tty, packet_status::started, packet_status::stopped);
    tty.call_driver(&tty_driver_ops::start);
    tty_wake_writers(tty);
}
