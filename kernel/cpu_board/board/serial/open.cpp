// Who has the port. The normal device waits for carrier and the callout device does not; while one
// of them is active the other cannot be opened.

#include "core/printk.h"
#include "core/scheduler.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "port.h"
#include "vfs/file.h"

namespace {

constexpr u32 ANY_ACTIVE = serial_flag::normal_active | serial_flag::callout_active;

// The record is made by the first open and then kept.
serial_open_port* serial_get_port_record(serial_port_desc& desc)
{
    if (desc.open_port)
        return desc.open_port;
    void* memory = kmalloc(SERIAL_RECORD_IMAGE_SIZE, ALLOC_KERNEL);
    if (!memory || desc.open_port) {
        kfree(memory);
        return desc.open_port;
    }

    // Users may copy all of it.
    memset(memory, 0, SERIAL_RECORD_IMAGE_SIZE);
    return desc.open_port = new (memory) serial_open_port{
               .magic = SERIAL_PORT_MAGIC,
               .chip = desc.chip,
               .flags = desc.flags,
               .desc = &desc,
               .wakeup_task = {.routine = serial_write_wakeup, .data = memory},
           };
}

bool make_tmp_buf()
{
    if (!serial_tmp_buf) {
        owned_page page = owned_page::allocate_zeroed();
        if (!serial_tmp_buf)
            serial_tmp_buf = pointer_to<u8>(page.release());
    }
    return serial_tmp_buf;
}

int try_again(const serial_open_port& port)
{
    return port.has(serial_flag::report_hangup) ? -EAGAIN : -ERESTARTSYS;
}

// An open that meets a hang-up or a close waits for it to end, and starts anew.
int check_not_going_down(serial_open_port& port, const open_file& file)
{
    if (port.has(serial_flag::closing))
        interruptible_sleep_on(port.close_wait);
    else if (!tty_hung_up_p(file))
        return 0;
    return try_again(port);
}

int claim_for_callout(serial_open_port& port)
{
    bool locked_out =
        (port.has(serial_flag::session_lockout) && port.session != current->session) ||
        (port.has(serial_flag::group_lockout) && port.pgrp != current->pgrp);
    if (port.has(serial_flag::normal_active) ||
        (port.has(serial_flag::callout_active) && locked_out))
        return -EBUSY;
    port.flags |= serial_flag::callout_active;
    return 0;
}

int await_carrier(serial_open_port& port, const tty_record& tty, const open_file& file)
{
    bool local = port.has(serial_flag::callout_active) ? port.desc->callout_termios.c_cflag & CLOCAL
                                                       : tty.control_mode(CLOCAL);
    waiter queued{port.open_wait};
    for (;;) {
        set_current_state(task_state::interruptible);
        if (tty_hung_up_p(file) || !port.has(serial_flag::initialised))
            return try_again(port);

        if (!port.has(serial_flag::callout_active)) {
            if (has_speed(*tty.termios))
                port.change_modem_lines(mcr::dtr | mcr::rts, 0);
            if (!port.has(serial_flag::closing) &&
                (local || port.chip.read(uart_register::msr) & msr::carrier))
                return 0;
        }
        if (signal_pending())
            return -ERESTARTSYS;
        schedule();
    }
}

int serial_wait_carrier(serial_open_port& port, tty_record& tty, open_file& file, bool callout)
{
    if (int error = check_not_going_down(port, file))
        return error;
    if (callout)
        return claim_for_callout(port);

    int error = 0;
    if (file.is_nonblocking() || tty.has_flag(tty_flag::io_error)) {
        error = port.has(serial_flag::callout_active) ? -EBUSY : 0;
    } else {
        // A waiting open must not keep the callout device's last close from shutting down. After
        // a hang-up it is not counted again, as its close will not be either.
        --port.desc->count;
        waiting_open self{&file};
        port.waiting_opens.push_back(self);
        error = await_carrier(port, tty, file);
        self.link.unlink_if_linked();
        if (!tty_hung_up_p(file))
            ++port.desc->count;
    }
    if (!error)
        port.flags |= serial_flag::normal_active;
    return error;
}

void load_first_settings(serial_open_port& port, tty_record& tty, bool callout)
{
    const serial_port_desc& desc = *port.desc;
    if (desc.count == 1 && port.has(serial_flag::split_termios)) {
        termios old =
            std::exchange(*tty.termios, callout ? desc.callout_termios : desc.normal_termios);
        tty.call_discipline(&ldisc_ops::set_termios, old);
        serial_change_speed(port);
    }
    if (serial_console.cflag && serial_console.index == desc.line) {
        tty.termios->c_cflag = std::exchange(serial_console.cflag, 0);
        serial_change_speed(port);
    }
}

// A hang-up that spares the console closes once for every other file, also for one that is still
// waiting and so not counted. True if this is such a close.
bool dismiss_hung_up_open(serial_open_port& port)
{
    for (waiting_open& open : port.waiting_opens) {
        if (tty_hung_up_p(*open.file)) {
            open.link.unlink();
            wake_interruptible_sleepers(port.open_wait);
            return true;
        }
    }
    return false;
}

// Whether this was the last open.
bool uncount_open(serial_port_desc& desc, const tty_record& tty)
{
    if (tty.count == 1 && desc.count != 1) {
        printk("rs_close: bad serial port count; tty->count is 1, state->count is %d\n",
               desc.count);
        desc.count = 1;
    }
    if (--desc.count < 0) {
        printk("rs_close: bad serial port count for ttys%d: %d\n", desc.line, desc.count);
        desc.count = 0;
    }
    return desc.count == 0;
}

void drain(serial_open_port& port, tty_record& tty)
{
    if (port.desc->closing_wait != NO_CLOSING_WAIT)
        tty_wait_until_sent(tty, port.desc->closing_wait);
    port.read_status_mask &= ~lsr::data_ready;
    if (port.has(serial_flag::initialised)) {
        port.enable_interrupt(ier::line_status, false);
        rs_wait_until_sent(tty, port.timeout);
    }
}

void detach(serial_open_port& port)
{
    interrupt_guard masked;
    port.wakeup_pending = false;
    port.tty = nullptr;
}

} // namespace

int rs_open(tty_record& tty, open_file& file)
{
    // The terminal shows the driver of its latest opener, who may be another after any sleep.
    bool callout = tty.driver.subtype == tty_subtype::callout;
    if (tty.index() != serial_port.line)
        return -ENODEV;
    if (!serial_get_port_record(serial_port))
        return -ENOMEM;

    serial_open_port& port = *serial_port.open_port;
    ++serial_port.count;
    tty.driver_data = &port;
    port.tty = &tty;
    tty.low_latency = port.has(serial_flag::low_latency);
    if (!make_tmp_buf())
        return -ENOMEM;

    if (int error = check_not_going_down(port, file))
        return error;
    if (int error = serial_startup(port))
        return error;
    if (int error = serial_wait_carrier(port, tty, file, callout))
        return error;

    load_first_settings(port, tty, callout);
    port.session = current->session;
    port.pgrp = current->pgrp;
    return 0;
}

void rs_close(tty_record& tty, open_file& file)
{
    if (!tty.driver_data || tty_hung_up_p(file))
        return;
    serial_open_port& port = port_of(tty);
    serial_port_desc& desc = *port.desc;
    if (dismiss_hung_up_open(port) || !uncount_open(desc, tty))
        return;

    // An open that gave up waiting for another task's close must not cut that one's drain short.
    if (port.has(serial_flag::closing))
        return;

    port.flags |= serial_flag::closing;
    if (port.has(serial_flag::normal_active))
        desc.normal_termios = *tty.termios;
    if (port.has(serial_flag::callout_active))
        desc.callout_termios = *tty.termios;

    tty.n_tty.closing = true;
    drain(port, tty);
    serial_shutdown(port);
    tty.call_driver(&tty_driver_ops::flush_buffer);
    tty.call_discipline(&ldisc_ops::flush_buffer);
    tty.n_tty.closing = false;

    // The modem has to see the lines drop before the next user raises them.
    if (!port.waiting_opens.empty() && desc.close_delay) {
        set_current_state(task_state::interruptible);
        schedule_timeout(desc.close_delay);
    }
    detach(port);
    wake_interruptible_sleepers(port.open_wait);
    port.flags &= ~(ANY_ACTIVE | serial_flag::closing);
    wake_interruptible_sleepers(port.close_wait);
}

void rs_hangup(tty_record& tty)
{
    if (!tty.driver_data)
        return;
    serial_open_port& port = port_of(tty);
    tty.call_driver(&tty_driver_ops::flush_buffer);
    serial_shutdown(port);
    port.desc->count = 0;
    port.flags &= ~ANY_ACTIVE;
    detach(port);
    while (port.waiting_opens.pop_front()) {
    }
    wake_interruptible_sleepers(port.open_wait);
}
