// Sending signals and keeping them pending. Delivery is the processor's business.
//
// Signals may be sent from any context, so a task's pending set, blocked set and queue change only
// with interrupts masked. Results are 0 or a negative error unless said otherwise.
#pragma once

#include "core/task.h"
#include "cpu_board/interrupts.h"
#include "lib/user_ptr.h"

class bounded_writer;

constexpr signal_set UNBLOCKABLE_SIGNALS = signal_set::of(SIGKILL, SIGSTOP);

// Their default action is to do nothing.
constexpr signal_set HARMLESS_SIGNALS = signal_set::of(SIGCHLD, SIGWINCH, SIGURG, SIGCONT);

// Shared by the tasks that were cloned with CLONE_SIGHAND.
struct signal_handlers {
    int count = 1;
    signal_action actions[SIGNAL_COUNT] = {};

    signal_action& action(int signal) { return actions[signal - 1]; }
};

// A copy with one user, or null without memory.
signal_handlers* copy_signal_handlers(const signal_handlers& original);
void signal_handlers_put(signal_handlers& handlers);

// One queued real-time signal.
struct signal_queue {
    signal_queue* next;
    signal_info info;
};

extern int nr_queued_signals;
extern int max_queued_signals;

void signal_init();

// The sender of a signal that comes without a record. A process needs permission; the kernel not.
enum class sent_by : u8 { process, kernel };

// Signal 0 only tests the permission.
int send_sig_info(int signal, const signal_info& info, task_record& task);
int send_sig(int signal, task_record& task, sent_by sender);

// For a sender that has checked the number and the permission itself.
int post_signal(int signal, const signal_info& info, task_record& task);

// For faults: the signal can be neither blocked nor ignored.
int force_sig_info(int signal, const signal_info& info, task_record& task);
int force_sig(int signal, task_record& task);

// To one task, to every member of a process group, and to the leader of a session.
int kill_proc_info(int signal, const signal_info& info, pid_t pid);
int kill_pg_info(int signal, const signal_info& info, pid_t group);
int kill_sl_info(int signal, const signal_info& info, pid_t session);
int kill_proc(pid_t pid, int signal, sent_by sender);
int kill_pg(pid_t group, int signal, sent_by sender);
int kill_sl(pid_t session, int signal, sent_by sender);

// Tells the parent that `task` has exited or stopped.
void notify_parent(task_record& task, int signal);

// Takes the current task's lowest pending signal outside `mask` and returns it, or 0. `info` may be
// null.
int dequeue_signal(const signal_set& mask, signal_info* info);

void flush_signals(task_record& task);
void reset_signal_handlers(task_record& task);

// Interrupts are masked.
inline void recalc_sigpending(task_record& task)
{
    task.sigpending = !(task.signal & ~task.blocked).empty();
}

// Replaces the current task's blocked set, as it is given, and returns the old one.
inline signal_set set_blocked_signals(const signal_set& blocked)
{
    interrupt_guard masked;
    signal_set old = current->blocked;
    current->blocked = blocked;
    recalc_sigpending(*current);
    return old;
}

// In both, `wanted` and `old` may each be null.
int change_signal_action(int signal, const signal_action* wanted, signal_action* old);
int change_alt_stack(user_ptr<const signal_stack> wanted, user_ptr<signal_stack> old,
                     address_t stack_pointer);

// 32 hexadecimal digits, the highest signal first.
void print_signal_set(bounded_writer& out, const signal_set& set);
