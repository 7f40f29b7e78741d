// Taking a terminal away from its users: the hang-up and the secure attention key.
//
// A hung-up file never reaches the terminal again, except to release it. The record lives on for
// console files and for new opens.

#include "core/printk.h"
#include "core/signal.h"
#include "tty_core.h"
#include "vfs/descriptors.h"

namespace {

struct hung_up_files {
    int count = 0;
    open_file* console = nullptr; // one that was spared
};

bool is_live_file_of(const open_file& file, const tty_record& tty)
{
    return file.private_data == &tty && file.operations == &tty_file_operations;
}

hung_up_files hang_up_files(tty_record& tty)
{
    hung_up_files files;
    for (open_file& file : in_use_files) {
        if (!is_live_file_of(file, tty))
            continue;
        if (is_console_file(file)) {
            files.console = &file;
        } else {
            tty_fasync(-1, file, false);
            file.operations = &hung_up_tty_operations;
            ++files.count;
        }
    }
    return files;
}

void flush_buffers(tty_record& tty)
{
    interrupt_guard masked;
    tty.call_discipline(&ldisc_ops::flush_buffer);
    tty.call_driver(&tty_driver_ops::flush_buffer);
}

void reset_settings(tty_record& tty)
{
    termios old = std::exchange(*tty.termios, tty.driver.init_termios);
    tty.call_discipline(&ldisc_ops::set_termios, old);
}

void return_to_n_tty(tty_record& tty)
{
    tty.call_discipline(&ldisc_ops::close);
    tty_install_discipline(tty, ldisc_table[N_TTY]);

    // The caller may hold no file of the terminal, whose last close could come during a sleep.
    bottom_half_guard without_sleeping;
    if (int error = tty.call_discipline(&ldisc_ops::open); error < 0)
        printk("do_tty_hangup: N_TTY open: error %d\n", -error);
}

bool in_session_of(const task_record& task, const tty_record& tty)
{
    return tty.session > 0 && task.session == tty.session;
}

void end_session(tty_record& tty)
{
    for (task_record& task : task_list) {
        if (!task.session_leader || !in_session_of(task, tty))
            continue;
        send_sig(SIGHUP, task, sent_by::kernel);
        send_sig(SIGCONT, task, sent_by::kernel);

        // The foreground group hears of it when the leader exits.
        if (tty.pgrp > 0)
            task.tty_old_pgrp = tty.pgrp;
    }
    tty_take_from_all_tasks(tty);
    tty.session = 0;
    tty.pgrp = NO_PROCESS_GROUP;
}

bool has_open(const task_record& task, const tty_record& tty)
{
    for (unsigned descriptor = 0; task.files && descriptor < task.files->max_fds; ++descriptor)
        if (open_file* file = task.files->find(descriptor); file && is_live_file_of(*file, tty))
            return true;
    return false;
}

} // namespace

void tty_hangup(tty_record& tty)
{
    task_queue_add(tty.hangup_task, tq_scheduler);
}

void do_tty_hangup(void* record)
{
    tty_hangup_now(*static_cast<tty_record*>(record));
}

void tty_hangup_now(tty_record& tty)
{
    tty_count_check(tty, "do_tty_hangup");
    hung_up_files files = hang_up_files(tty);

    flush_buffers(tty);
    tty_wake_writers(tty);
    wake_interruptible_sleepers(tty.read_wait);
    if (tty.driver.flags & tty_driver_flag::reset_termios)
        reset_settings(tty);
    if (tty.ldisc.num != N_TTY)
        return_to_n_tty(tty);

    end_session(tty);
    tty.flags = 0;
    tty.ctrl_status = 0;

    // The console has to keep working, so its driver only sees the other files close.
    if (!files.console)
        return tty.call_driver(&tty_driver_ops::hangup);
    while (files.count--)
        tty.call_driver(&tty_driver_ops::close, *files.console);
}

void do_SAK(tty_record& tty)
{
    // This may have interrupted the line discipline in the middle of changing its queue.
    if (tty.has_flag(tty_flag::hold_flip)) {
        tty.flush_due = true;
        task_queue_add(tty.flip.task, tq_timer);
        tty.call_driver(&tty_driver_ops::flush_buffer);
    } else {
        flush_buffers(tty);
    }

    for (task_record& task : task_list)
        if (task.tty == &tty || in_session_of(task, tty) || has_open(task, tty))
            send_sig(SIGKILL, task, sent_by::kernel);
}
