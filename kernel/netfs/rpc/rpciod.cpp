// The `rpciod` thread, which runs the asynchronous RPC tasks and reads the stream transports, and
// its start and stop by count of users.
//
// `rpciod_up` and `rpciod_down` sleep and are serialised by a semaphore; `rpciod_kick` and the
// idle wake-up may be called from any context.

#include "abi/errno.h"
#include "core/printk.h"
#include "core/process.h"
#include "core/scheduler.h"
#include "core/semaphore.h"
#include "core/signal.h"
#include "cpu_board/thread.h"
#include "lib/string.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"
#include "rpciod_internal.h"
#include "vfs/descriptors.h"

namespace {

int rpciod_users;
pid_t rpciod_pid;
task_record* rpciod_task;
wait_head rpciod_idle;
wait_head rpciod_killer; // woken when the thread has gone
counting_sem rpciod_sema{.count = 1};
counting_sem rpciod_running{.count = 0};

// `rpciod` gives the processor away after this many passes of its loop.
constexpr unsigned PASSES_BEFORE_YIELD = 64;

bool schedq_empty()
{
    return !schedq.tasks.initialised() || schedq.tasks.empty();
}

void rpciod_killall()
{
    while (!all_tasks.empty()) {
        {
            interrupt_guard masked;
            current->sigpending = 0;
        }
        rpc_killall_tasks(nullptr);
        rpc_schedule();
        if (all_tasks.empty())
            break;
        if (rpc_tracing(rpc_trace::scheduler))
            printk("rpciod_killall: waiting for tasks to exit\n");
        set_current_state(task_state::interruptible);
        schedule_timeout(1);
    }
    interrupt_guard masked;
    recalc_sigpending(*current);
}

void become_daemon()
{
    exit_files(*current);
    exit_mm(*current);
    set_blocked_signals(~signal_set::of(SIGKILL));
    enable_interrupts();
    current->session = current->pgrp = 1;
    copy_string(current->comm, "rpciod");
}

// Sleeps while no asynchronous task is ready and no stream has input. Returns false when there
// was work and it did not sleep.
bool slept_for_work()
{
    interrupt_guard masked;
    if (!schedq_empty())
        return false;
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC: rpciod back to sleep\n");
    waiter queued{rpciod_idle};
    set_current_state(task_state::interruptible);
    if (schedq_empty() && rpciod_users && !signal_pending() && !rpciod_input_waiting())
        schedule();
    set_current_state(task_state::running);
    return true;
}

// The last user has gone: ends what tasks are left and tells whoever waits for the end.
void shut_down()
{
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC: rpciod shutdown commences\n");
    if (!all_tasks.empty()) {
        printk("<3>rpciod: active tasks at shutdown?!\n");
        rpciod_killall();
    }
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC: rpciod exiting\n");
    rpciod_task = nullptr;
    rpciod_pid = 0;
    wake_sleepers(rpciod_killer);
}

int rpciod(void*)
{
    rpciod_pid = current->pid;
    rpciod_task = current;
    sem_up(rpciod_running);
    become_daemon();
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC: rpciod starting (pid %d)\n", rpciod_pid);

    unsigned passes = 0;
    while (rpciod_users) {
        if (signal_pending()) {
            rpciod_killall();
            interrupt_guard masked;
            flush_signals(*current);
        }
        rpc_schedule();
        if (++passes >= PASSES_BEFORE_YIELD) {
            passes = 0;
            schedule();
        }
        if (rpc_tracing(rpc_trace::scheduler))
            printk("RPC: rpciod running checking dispatch\n");
        // The streams are read in this thread, which may wait for a socket's lock meanwhile.
        rpciod_tcp_dispatcher();
        if (slept_for_work()) {
            if (rpc_tracing(rpc_trace::scheduler))
                printk("RPC: switch to rpciod\n");
            passes = 0;
            rpciod_tcp_dispatcher();
        }
    }

    shut_down();
    return 0;
}

} // namespace

void rpciod_wake_idle()
{
    wake_interruptible_sleepers(rpciod_idle);
}

bool in_rpciod()
{
    return rpciod_task == current;
}

void rpciod_kick()
{
    if (!rpciod_pid)
        printk("<3>rpciod: wot no daemon?\n");
    wake_interruptible_sleepers(rpciod_idle);
}

int rpciod_up()
{
    semaphore_guard serialised{rpciod_sema};
    // A thread told to stop may still be on its way out; it must not take our tasks with it.
    if (!rpciod_users)
        wait_until(rpciod_killer, [] { return rpciod_pid == 0; });
    ++rpciod_users;
    if (rpc_tracing(rpc_trace::scheduler))
        printk("rpciod_up: pid %d, users %d\n", rpciod_pid, rpciod_users);
    if (rpciod_pid)
        return 0;
    if (rpciod_users > 1)
        printk("<4>rpciod_up: no pid, %d users??\n", rpciod_users);

    int error = kernel_thread(rpciod, &rpciod_killer, CLONE_FS | CLONE_FILES);
    if (error < 0) {
        printk("<4>rpciod_up: create thread failed, error=%d\n", error);
        --rpciod_users;
        return error;
    }
    sem_down(rpciod_running);
    return 0;
}

void rpciod_down()
{
    semaphore_guard serialised{rpciod_sema};
    if (rpc_tracing(rpc_trace::scheduler))
        printk("rpciod_down pid %d sema %d\n", rpciod_pid, rpciod_users);
    if (rpciod_users) {
        if (--rpciod_users)
            return;
    } else {
        printk("<4>rpciod_down: pid=%d, no users??\n", rpciod_pid);
    }

    if (!rpciod_pid) {
        if (rpc_tracing(rpc_trace::scheduler))
            printk("rpciod_down: Nothing to do!\n");
        return;
    }
    if (task_record* thread = find_task_by_pid(rpciod_pid))
        send_sig(SIGKILL, *thread, sent_by::kernel);
    set_current_state(task_state::interruptible);
    schedule_timeout(1);

    if (rpciod_pid) {
        if (rpc_tracing(rpc_trace::scheduler))
            printk("rpciod_down: waiting for pid %d to exit\n", rpciod_pid);
        if (wait_until_interruptible(rpciod_killer, [] { return rpciod_pid == 0; })) {
            if (rpc_tracing(rpc_trace::scheduler))
                printk("rpciod_down: caught signal\n");
        }
    }
    interrupt_guard masked;
    recalc_sigpending(*current);
}
