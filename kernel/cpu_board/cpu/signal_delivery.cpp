// What becomes of a pending signal: a tracer sees it first, and then it is ignored, takes its
// default action or starts a handler. All of this runs in the task itself and may sleep.

#include "signal_delivery.h"

#include "core/printk.h"
#include "core/process.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "core/syscalls.h"
#include "cpu_board/syscalls.h"
#include "cpu_board/user_access.h"
#include "vfs/exec.h"

#include <utility>

namespace {

// The `syscall` and the instruction before it, which loads the number.
constexpr size_t CALL_SEQUENCE_SIZE = 8;

// The program then executes both instructions again, so v0 needs no repair: the first one loads
// the call number afresh. With epc at 0x400108, just past the `syscall`, it goes back to 0x400100.
void restart_call(entry_frame& frame)
{
    // On the way in a3 holds the fourth argument, on the way out the failure flag, so the argument
    // must be put back before the call can repeat.
    frame.regs[reg::a3] = frame.regs[reg::original_a3];
    frame.epc -= CALL_SEQUENCE_SIZE;
}

void settle_interrupted_call(entry_frame& frame, const signal_action& action)
{
    // Cleared as it is read, so that a later signal cannot step epc back a second time. Zero,
    // after a call that succeeded, matches neither branch and leaves the frame alone.
    u32 error = std::exchange(frame.regs[reg::call_error], 0);
    // ERESTARTNOINTR restarts whatever the flags, ERESTARTSYS only with SA_RESTART. ERESTARTNOHAND
    // always ends as EINTR here, positive because a3 already marks the failure.
    if (error == ERESTARTNOINTR || (error == ERESTARTSYS && (action.action_flags & SA_RESTART)))
        restart_call(frame);
    else if (error == ERESTARTSYS || error == ERESTARTNOHAND)
        frame.regs[reg::v0] = EINTR;
}

// Returns the signal to act on in place of this one, or 0.
int show_to_tracer(int signal, signal_info& info)
{
    int chosen = stop_for_tracer(signal);
    // A SIGSTOP, such as the one `attach` sends, has done its work once the tracer has seen the
    // stop.
    if (chosen == 0 || chosen == SIGSTOP)
        return 0;

    if (chosen != signal)
        info = {.signal = chosen,
                .code = signal_code::user,
                .pid = current->parent->pid,
                .uid = current->parent->uid};
    // The tracer may substitute a signal that the task blocks. That one is queued and waits to be
    // unblocked.
    if (current->blocked.contains(chosen)) {
        send_sig_info(chosen, info, *current);
        return 0;
    }
    return chosen;
}

[[gnu::noinline]] int next_traced_signal()
{
    signal_info info;
    while (int signal = dequeue_signal(current->blocked, &info)) {
        // SIGKILL bypasses the tracer. The flag is tested afresh for each signal, since the tracer
        // may have detached during the previous stop.
        if (signal == SIGKILL || !(current->flags & task_flag::traced))
            return signal;
        if (int chosen = show_to_tracer(signal, info))
            return chosen;
    }
    return 0;
}

void stop(int signal)
{
    current->exit_code = signal;
    // The state changes before the parent hears of it, so a parent that looks at once finds the
    // task stopped.
    set_current_state(task_state::stopped);

    signal_handlers* parents = current->parent->sig;
    if (parents && !(parents->action(SIGCHLD).action_flags & SA_NOCLDSTOP))
        notify_parent(*current, SIGCHLD);
    else // no signal is wanted, but a wait for stopped children must still end
        wake_interruptible_sleepers(current->parent->child_exit_wait);
    schedule();
}

[[noreturn]] void terminate(int signal, bool dumped_core)
{
    {
        interrupt_guard masked;
        current->signal.add(signal);
        recalc_sigpending(*current);
    }
    current->flags |= task_flag::signaled;
    task_exit(signal | (dumped_core ? wait_status::dumped_core : 0));
}

[[gnu::noinline]] void take_default_action(int signal, entry_frame& frame)
{
    if (HARMLESS_SIGNALS.contains(signal))
        return;

    switch (signal) {
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
        // An orphaned group has nobody to continue it, so terminal stops are dropped. SIGSTOP
        // enters below this test and stops the task regardless.
        if (orphaned_process_group(current->pgrp))
            return;
        [[fallthrough]];
    case SIGSTOP:
        return stop(signal);
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGFPE:
    case SIGBUS:
    case SIGSEGV: {
        binfmt* format = current->binfmt;
        // Without a format or a dump routine the task ends just the same, only without the core
        // flag in its status.
        terminate(signal, format && format->dump_core && format->dump_core(signal, frame));
    }
    default:
        terminate(signal, false);
    }
}

void start_handler(int signal, const signal_set& mask_to_restore, entry_frame& frame)
{
    // A task that shares the actions may change them while the frame is faulted in.
    signal_action& installed = current->sig->action(signal);
    signal_action action = installed;
    // Only the installed action is reset. The copy keeps the handler that is about to be entered.
    if (action.action_flags & SA_ONESHOT)
        installed.action_handler = SIG_DFL;

    // This has to come before the frame is pushed, because the pushed context records epc, v0 and
    // a3 as the program will find them after the handler.
    settle_interrupted_call(frame, action);
    if (action.action_flags & SA_SIGINFO)
        printk("Aiee: setup_tr_frame wants to be written");
    else
        push_signal_frame(frame, signal, action.action_handler, mask_to_restore);

    // The wider mask lasts until sigreturn, which brings back the mask saved in the frame.
    if (!(action.action_flags & SA_NOMASK)) {
        action.action_mask.add(signal);
        set_blocked_signals(current->blocked | action.action_mask);
    }
}

// The next signal to act on, or 0.
int next_signal()
{
    return current->flags & task_flag::traced ? next_traced_signal()
                                              : dequeue_signal(current->blocked, nullptr);
}

} // namespace

int stop_for_tracer(int signal)
{
    current->exit_code = signal;
    set_current_state(task_state::stopped);
    notify_parent(*current, SIGCHLD);
    schedule();
    // `exit_code` carries a signal both ways: the tracer reads why the task stopped, and `resume`
    // leaves its answer there. Taking it out keeps it from being mistaken for a later one.
    return std::exchange(current->exit_code, 0);
}

bool deliver_signals(const signal_set& mask_to_restore, entry_frame& frame)
{
    while (int signal = next_signal()) {
        address_t handler = current->sig->action(signal).action_handler;
        if (handler == SIG_IGN) {
            // Ignoring SIGCHLD reaps the children: the loop collects each one that has ended,
            // without blocking.
            while (signal == SIGCHLD && sys_waitpid(-1, nullptr, WNOHANG) > 0)
                continue;
        } else if (handler != SIG_DFL) {
            start_handler(signal, mask_to_restore, frame);
            // One handler per pass. Signals still pending wait for a later one.
            return true;
        } else if (current->pid != INIT_PID) {
            take_default_action(signal, frame);
        }
    }
    return false;
}

void restart_unhandled_call(entry_frame& frame)
{
    // `store_result` has made the error positive. v0 alone cannot tell a failed call from a
    // program's own value, so the caller must know that a call failed.
    u32 result = frame.regs[reg::v0];
    if (result == ERESTARTSYS || result == ERESTARTNOINTR || result == ERESTARTNOHAND)
        restart_call(frame);
}

long sys_sigaction(int signal, user_ptr<const signal_action> action, user_ptr<signal_action> old)
{
    // The whole record must be accessible, but only the part before `reserved` is copied, in
    // either direction.
    constexpr size_t used_size = offsetof(signal_action, reserved);

    signal_action wanted, previous;
    if (action &&
        (!user_access_ok(action, sizeof wanted) || user_copy_in(&wanted, action, used_size)))
        return -EFAULT;

    if (int error = change_signal_action(signal, action ? &wanted : nullptr, &previous))
        return error;

    if (old && (!user_access_ok(old, sizeof previous) || user_copy_out(old, &previous, used_size)))
        return -EFAULT;
    return 0;
}

long sys_sigsuspend(entry_frame& frame, user_ptr<const signal_set> mask)
{
    signal_set wanted;
    if (int error = user_read_value(wanted, mask))
        return error;
    signal_set saved = set_blocked_signals(wanted & ~UNBLOCKABLE_SIGNALS);

    // The handler's frame records the result, before this call returns it.
    frame.regs[reg::v0] = EINTR;
    frame.regs[reg::a3] = true;
    // A signal that is ignored, or whose default action lets the task go on, does not end the
    // wait. The state is set again each time, as waking has made the task runnable.
    do {
        set_current_state(task_state::interruptible);
        schedule();
    } while (!deliver_signals(saved, frame));
    return -EINTR;
}

long sys_pause()
{
    set_current_state(task_state::interruptible);
    schedule();
    // Turns into EINTR if a handler ran. Otherwise the call is restarted and the task goes on
    // waiting.
    return -ERESTARTNOHAND;
}

long sys_sigaltstack(entry_frame& frame, user_ptr<const signal_stack> wanted,
                     user_ptr<signal_stack> old)
{
    return change_alt_stack(wanted, old, frame.regs[reg::sp]);
}
