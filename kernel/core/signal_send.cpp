// Sending signals: who may, what is dropped at once, and whom a pid stands for.
//
// Timers and terminals send from bottom halves and interrupt handlers, so nothing here sleeps.

#include "core/printk.h"
#include "core/process.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "core/syscalls.h"
#include "cpu_board/interrupts.h"
#include "cpu_board/user_access.h"
#include "pending_signals.h"
#include "task_table.h"

namespace {

// SIGCONT and SIGKILL remove all of these from the pending set, and each of these removes a
// pending SIGCONT.
constexpr signal_set STOP_SIGNALS = signal_set::of(SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU);

signal_info info_from(sent_by sender, int signal)
{
    signal_info info;
    // Clears padding and unused fields as well, because a record can be copied whole to a user
    // program, as sys_rt_sigtimedwait does.
    __builtin_memset_inline(&info, 0, sizeof info);
    info.signal = signal;
    info.code = sender == sent_by::kernel ? signal_code::kernel : signal_code::user;
    // Only here does `current` stand for the sender. In an interrupt handler it is whichever task
    // happened to be running.
    if (sender == sent_by::process) {
        info.pid = current->pid;
        info.uid = current->uid;
    }
    return info;
}

bool may_signal(int signal, const signal_info& info, const task_record& task)
{
    // Only the kernel can make a record with a positive code.
    if (info.code > 0)
        return true;
    // Lets a shell continue a job of its session even if the job runs under another user.
    if (signal == SIGCONT && current->session == task.session)
        return true;
    // The target's effective uid does not count. A user with uid 1000 can therefore signal a
    // set-uid program he started, since its real uid is still 1000.
    return current->euid == task.suid || current->euid == task.uid || current->uid == task.suid ||
           current->uid == task.uid || capable(capability::kill);
}

// Stopping and continuing cancel each other when they are sent, whatever the task does with them.
void apply_job_control(int signal, task_record& task)
{
    if (signal == SIGKILL || signal == SIGCONT) {
        // A stopped task is not in an interruptible sleep, so the wake-up at the end of
        // post_signal would miss it.
        if (task.state == task_state::stopped)
            wake_task(task);
        task.exit_code = 0;
        task.signal = task.signal & ~STOP_SIGNALS;
        // The signals just removed may have been the only reason for sigpending to be set.
        recalc_sigpending(task);
    } else if (STOP_SIGNALS.contains(signal)) {
        task.signal.remove(SIGCONT);
        recalc_sigpending(task);
    }
}

bool ignores(const task_record& task, int signal)
{
    // A blocked signal is kept because its action may change before it is unblocked, and a traced
    // task's signals are kept for the tracer to see.
    if ((task.flags & task_flag::traced) || task.blocked.contains(signal))
        return false;

    switch (task.sig->action(signal).action_handler) {
    case SIG_IGN:
        return signal != SIGCHLD; // whose delivery then reaps the children
    case SIG_DFL:
        // A waiter takes what would otherwise do nothing, but not what was set aside on purpose.
        return HARMLESS_SIGNALS.contains(signal) && !task.awaited.contains(signal);
    default:
        return false;
    }
}

// Succeeds if any chosen task could be signalled.
template <typename Choice>
int send_to_each(int signal, const signal_info& info, Choice chosen)
{
    int result = -ESRCH;
    for (task_record& task : task_list) {
        if (!chosen(task))
            continue;
        int error = send_sig_info(signal, info, task);
        // Once 0, the result stays 0: -EPERM, 0, -EPERM gives 0. If every attempt fails, the last
        // error is returned.
        if (result != 0)
            result = error;
    }
    return result;
}

// Tasks that the caller may not signal are passed over in silence.
int kill_everything(int signal, const signal_info& info)
{
    int result = -ESRCH;
    for (task_record& task : task_list) {
        // Spares the first process, any with a lower pid, and the caller itself.
        if (task.pid <= INIT_PID || &task == current)
            continue;
        int error = send_sig_info(signal, info, task);
        // A refusal counts as a task found, so the result is 0 even if every task refused. Any
        // other error sticks, and later successes do not clear it.
        if (error && error != -EPERM)
            result = error;
        else if (result == -ESRCH)
            result = 0;
    }
    return result;
}

int child_code(const task_record& child)
{
    switch (child.state) {
    case task_state::zombie:
        // Tested before the signal bits, because a task that dumped core was also killed by a
        // signal and has both set.
        if (child.exit_code & wait_status::dumped_core)
            return signal_code::child_dumped;
        if (child.exit_code & wait_status::signal_mask)
            return signal_code::child_killed;
        return signal_code::child_exited;
    case task_state::stopped:
        return signal_code::child_stopped;
    default:
        printk("<7>eh? notify_parent with state %d?\n", child.state);
        return signal_code::kernel;
    }
}

} // namespace

int send_sig_info(int signal, const signal_info& info, task_record& task)
{
    // The cast turns a negative number into a huge one, so one comparison covers both ends. Signal
    // 0 passes: it runs the permission check, then post_signal returns without sending, which lets
    // a caller probe for a task.
    if (static_cast<unsigned>(signal) > SIGNAL_COUNT)
        return -EINVAL;
    if (!may_signal(signal, info, task))
        return -EPERM;
    return post_signal(signal, info, task);
}

int post_signal(int signal, const signal_info& info, task_record& task)
{
    // A task without a handler table can no longer take signals; the send still counts as a
    // success.
    if (signal == 0 || !task.sig)
        return 0;

    interrupt_guard masked;
    // Must come before the test for ignored signals: a SIGCONT continues a stopped task even if
    // the task ignores it.
    apply_job_control(signal, task);
    if (ignores(task, signal))
        return 0;

    // Only a sender who queues a record on purpose is told that it was not kept.
    if (signal >= SIGRTMIN && !queue_signal_record(task, signal, info) && info.code < 0)
        return -EAGAIN;

    // Below SIGRTMIN this bit is all that is kept, so two sends before delivery count as one. For
    // a real-time signal sent with a code of 0 or more, the bit is set even if no record could be
    // queued.
    task.signal.add(signal);
    if (!task.blocked.contains(signal))
        task.sigpending = true;
    if (task.sigpending && (task.state & task_state::interruptible))
        wake_task(task);
    // A vfork parent sleeps uninterruptibly, to count towards the load, but not past a SIGKILL.
    else if (signal == SIGKILL && task.vfork_done)
        wake_task(task);
    return 0;
}

int send_sig(int signal, task_record& task, sent_by sender)
{
    return send_sig_info(signal, info_from(sender, signal), task);
}

int force_sig_info(int signal, const signal_info& info, task_record& task)
{
    // Held across the send, so the task cannot block or ignore the signal again in between.
    interrupt_guard masked;
    if (!task.sig)
        return -ESRCH;

    address_t& handler = task.sig->action(signal).action_handler;
    // Only an ignored signal is reset; a handler the task has installed still runs.
    if (handler == SIG_IGN)
        handler = SIG_DFL;
    task.blocked.remove(signal);
    // The signal may have been pending while blocked, and now counts.
    recalc_sigpending(task);
    return send_sig_info(signal, info, task);
}

int force_sig(int signal, task_record& task)
{
    return force_sig_info(signal, info_from(sent_by::kernel, signal), task);
}

int kill_proc_info(int signal, const signal_info& info, pid_t pid)
{
    task_record* task = find_task_by_pid(pid);
    return task ? send_sig_info(signal, info, *task) : -ESRCH;
}

int kill_pg_info(int signal, const signal_info& info, pid_t group)
{
    if (group <= 0)
        return -EINVAL;
    return send_to_each(signal, info, [=](const task_record& task) { return task.pgrp == group; });
}

int kill_sl_info(int signal, const signal_info& info, pid_t session)
{
    if (session <= 0)
        return -EINVAL;
    return send_to_each(signal, info, [=](const task_record& task) {
        // Reaches only the leader of the session, not its other members.
        return task.session_leader && task.session == session;
    });
}

int kill_proc(pid_t pid, int signal, sent_by sender)
{
    return kill_proc_info(signal, info_from(sender, signal), pid);
}

int kill_pg(pid_t group, int signal, sent_by sender)
{
    return kill_pg_info(signal, info_from(sender, signal), group);
}

int kill_sl(pid_t session, int signal, sent_by sender)
{
    return kill_sl_info(signal, info_from(sender, signal), session);
}

void notify_parent(task_record& task, int signal)
{
    signal_info info{.signal = signal,
                     .code = child_code(task),
                     .pid = task.pid,
                     .user_time = task.user_time,
                     .system_time = task.system_time};
    // The child codes are positive, so may_signal lets the record through whoever the parent's
    // owner is.
    send_sig_info(signal, info, *task.parent);
    // Done whatever became of the signal, so a parent that blocks or ignores it still wakes from
    // waiting for its children.
    wake_interruptible_sleepers(task.parent->child_exit_wait);
}

long sys_kill(pid_t pid, int signal)
{
    signal_info info = info_from(sent_by::process, signal);
    if (pid > 0)
        return kill_proc_info(signal, info, pid);
    // Must be tested before the group case, which would take this value for the name of a group.
    if (pid == EVERY_PROCESS)
        return kill_everything(signal, info);
    return kill_pg_info(signal, info, pid == 0 ? current->pgrp : group_named_by(pid));
}

long sys_rt_sigqueueinfo(pid_t pid, int signal, user_ptr<const signal_info> info)
{
    signal_info record;
    if (int error = user_read_value(record, info))
        return error;
    // A positive code would pass may_signal as the kernel's, and 0 is the mark of sys_kill.
    if (record.code >= 0)
        return -EPERM;
    // Makes the record agree with the number actually sent, whatever the caller wrote in it.
    record.signal = signal;
    return kill_proc_info(signal, record, pid);
}
