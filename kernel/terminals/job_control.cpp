// Controlling terminals: the session that a terminal belongs to, and its foreground group.

#include "core/identity.h"
#include "core/printk.h"
#include "core/process.h"
#include "core/signal.h"
#include "tty_core.h"

namespace {

constexpr unsigned long STEAL_TERMINAL = 1;

bool signal_is_ignored(int signal)
{
    return current->blocked.contains(signal) ||
           current->sig->action(signal).action_handler == SIG_IGN;
}

void leave_session(tty_record& tty)
{
    current->tty_old_pgrp = 0;
    tty.session = 0;
    tty.pgrp = NO_PROCESS_GROUP;
    for (task_record& task : task_list)
        if (task.session == current->session)
            task.tty = nullptr;
}

int give_up(tty_record& tty)
{
    if (current->tty != &tty)
        return -ENOTTY;
    if (current->session_leader)
        drop_controlling_tty(false);
    current->tty = nullptr;
    return 0;
}

int acquire(tty_record& tty, unsigned long argument)
{
    if (current->session_leader && current->session == tty.session)
        return 0;
    if (!current->session_leader || current->tty)
        return -EPERM;
    if (tty.session > 0) {
        if (argument != STEAL_TERMINAL || !is_superuser())
            return -EPERM;
        tty_take_from_all_tasks(tty);
    }
    tty_acquire(tty);
    return 0;
}

int set_foreground_group(tty_record& tty, unsigned long argument)
{
    if (int error = tty_check_change(tty))
        return error == -EIO ? -ENOTTY : error;
    if (current->tty != &tty || tty.session != current->session)
        return -ENOTTY;

    pid_t group;
    if (int error = get_argument(group, argument))
        return error;
    if (group < 0)
        return -EINVAL;
    if (process_group_session(group) != current->session)
        return -EPERM;
    tty.pgrp = group;
    return 0;
}

} // namespace

void tty_acquire(tty_record& tty)
{
    current->tty = &tty;
    current->tty_old_pgrp = 0;
    tty.session = current->session;
    tty.pgrp = current->pgrp;
}

void tty_take_from_all_tasks(const tty_record& tty)
{
    for (task_record& task : task_list)
        if (task.tty == &tty)
            task.tty = nullptr;
}

void tty_signal_foreground(const tty_record& tty, int signal)
{
    if (tty.pgrp > 0)
        kill_pg(tty.pgrp, signal, sent_by::kernel);
}

void drop_controlling_tty(bool on_exit)
{
    tty_record* tty = current->tty;
    pid_t group = tty ? tty->pgrp : current->tty_old_pgrp;
    if (tty) {
        if (on_exit && tty->driver.type != tty_type::pty)
            tty_hangup_now(*tty);
        leave_session(*tty);
    }
    if (group <= 0)
        return;
    kill_pg(group, SIGHUP, sent_by::kernel);
    if (!tty || !on_exit)
        kill_pg(group, SIGCONT, sent_by::kernel);
}

int tty_check_foreground(tty_record& tty, int signal, int if_ignored, const char* routine)
{
    if (current->tty != &tty)
        return 0;
    if (tty.pgrp <= 0) {
        printk("%s: tty->pgrp <= 0!\n", routine);
        return 0;
    }
    if (current->pgrp == tty.pgrp)
        return 0;
    if (signal_is_ignored(signal))
        return if_ignored;

    // Nobody would ever continue an orphaned group.
    if (orphaned_process_group(current->pgrp))
        return -EIO;
    kill_pg(current->pgrp, signal, sent_by::kernel);
    return -ERESTARTSYS;
}

int tty_check_change(tty_record& tty)
{
    return tty_check_foreground(tty, SIGTTOU, 0, "tty_check_change");
}

int tty_job_control_ioctl(tty_record& tty, unsigned request, unsigned long argument)
{
    tty_record& real = tty.real();
    bool may_ask = tty.is_pty_master() || current->tty == &tty;

    switch (request) {
    case tty_request::give_up:
        return give_up(tty);
    case tty_request::acquire:
        return acquire(tty, argument);
    case tty_request::get_foreground_group:
        return may_ask ? put_argument(real.pgrp, argument) : -ENOTTY;
    case tty_request::set_foreground_group:
        return set_foreground_group(real, argument);
    case tty_request::get_session:
        return may_ask && real.session > 0 ? put_argument(real.session, argument) : -ENOTTY;
    default:
        return -ENOIOCTLCMD;
    }
}
