// RPC tasks: their birth and release, the loop that steps a task through its states, the run
// queue that `rpciod` empties, child tasks and the killing of tasks.
//
// A synchronous task runs in its caller, which sleeps on the task's own wait head; an asynchronous
// one runs in the caller until it first sleeps, and from then on in `rpciod`.

#include "abi/errno.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "cpu_board/interrupts.h"
#include "netfs/nfs/nfs.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"
#include "netfs/rpc/xprt.h"
#include "rpciod_internal.h"

#include <new>

// Steps each task by calling its `action` until that is null, then hands it to its `exit`, which
// is expected to release it. Signals and `rpc_killall_tasks` end a task by the same road: they set
// a status, clear `action` and leave the rest to the task's own loop. `rpc_schedule` feeds that
// loop from `schedq`, and `rpc_execute` feeds it straight from a caller. The running flag says who
// may touch a task, so it is tested and changed with interrupts masked where a wake-up could come
// in between.
rpc_task_list all_tasks;
// While this is not zero, `rpc_execute` turns asynchronous tasks away; synchronous ones never look
// at it.
int rpc_inhibit;

namespace {

u32 task_id_counter;
int async_executing; // asynchronous `rpc_execute` calls in progress

// A pass of `rpc_schedule` gives the processor away after this many tasks.
constexpr unsigned TASKS_BEFORE_YIELD = 200;

bool is_setuid_caller()
{
    return current->uid != current->fsuid || current->gid != current->fsgid;
}

// Runs the callback that a wake-up left, once.
void run_callback(rpc_call_task& task)
{
    if (!(task.flags & rpc_task_flag::callback_pending))
        return;
    // Flag and pointer are cleared before the call because the callback may put the task to sleep
    // again with a new one, as `xprt_reconn_status` does with itself. Clearing them afterwards
    // would lose that new callback.
    task.flags &= ~rpc_task_flag::callback_pending;
    if (rpc_action callback = task.callback) {
        task.callback = nullptr;
        callback(task);
    }
}

// Runs a task's states until it ends or, if it is asynchronous, sleeps.
int rpc_run_task_loop(rpc_call_task& task)
{
    if (!task.is_running()) {
        printk("<4>RPC: rpc_execute called for sleeping task!!\n");
        return 0;
    }
    for (;;) {
        run_callback(task);
        // Tested after the callback, so a task whose action was cleared while it slept still runs
        // its pending callback before it ends.
        if (!task.action)
            break;
        // The callback may have put the task back to sleep, in which case its next state has to
        // wait.
        if (task.is_running())
            task.action(task);
        {
            // With interrupts masked, a wake-up from an interrupt cannot fall between the test and
            // the sleep. An asynchronous task is left alone from here on, as `rpciod` may take it
            // up next.
            interrupt_guard masked;
            if (!task.is_running()) {
                if (task.is_async())
                    return 0;
                if (rpc_tracing(rpc_trace::scheduler))
                    printk("RPC: %4d sync task going to sleep\n", task.id);
                if (in_rpciod())
                    printk("<3>RPC: rpciod waiting on sync task!\n");
                wait_until(task.wait, [&] { return task.is_running(); });
                if (signal_pending())
                    __rpc_wake_up(task);
                if (rpc_tracing(rpc_trace::scheduler))
                    printk("RPC: %4d sync task resuming\n", task.id);
            }
            // A task still on the run queue would be picked up a second time by `rpc_schedule`
            // while this loop is stepping it.
            if (task.queue == &schedq)
                rpc_remove_wait_queue(task);
        }
        if (!task.is_async() && signal_pending()) {
            if (rpc_tracing(rpc_trace::scheduler))
                printk("RPC: %4d got signal\n", task.id);
            task.status = -ERESTARTSYS;
            task.action = nullptr;
        }
    }

    // Without an `exit` the result stays 0, whatever `task.status` holds.
    int status = 0;
    if (task.exit) {
        status = task.status;
        task.exit(task);
    }
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC: %4d exit() = %d\n", task.id, status);
    return status;
}

// The child's exit: the parent, if it still waits, gets the child's status.
void rpc_child_done(rpc_call_task& child)
{
    auto* parent = static_cast<rpc_call_task*>(child.callback_data);
    {
        interrupt_guard masked;
        // `parent` is only compared as an address until it is found on `childq`; a parent that was
        // killed or woken otherwise is not there, and is then left untouched.
        for (rpc_call_task& waiting : childq.tasks) {
            if (&waiting == parent) {
                parent->status = child.status;
                __rpc_wake_up(*parent);
                break;
            }
        }
    }
    rpc_release_task(child);
}

} // namespace

void rpc_init_task(rpc_call_task& task, rpc_client_handle* client, rpc_action exit, u16 flags)
{
    new (&task) rpc_call_task{};
    // The magic is set only once the task is filled in and listed, and `rpc_release_task` clears
    // it again.
    task.magic = 0;
    task.flags = flags | rpc_task_flag::running;
    task.client = client;
    task.exit = exit;
    if (is_setuid_caller())
        task.flags |= rpc_task_flag::setuid;
    {
        interrupt_guard masked;
        all_tasks.push_front(task);
    }
    if (client)
        ++client->users;
    task.magic = RPC_TASK_MAGIC;
    // Only the low 16 bits are kept: the 65536th task gets id 0 and numbering starts over, so an
    // id is for messages and does not identify a task.
    task.id = static_cast<u16>(++task_id_counter);
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC: %4d new task procpid %d\n", task.id, current->pid);
}

rpc_call_task* rpc_new_task(rpc_client_handle* client, rpc_action exit, u16 flags)
{
    void* memory = rpc_allocate(flags, sizeof(rpc_call_task));
    if (!memory) {
        if (client) {
            printk("rpc_new_task: failed, users=%d, oneshot=%d\n", client->users,
                   (client->flags & rpc_client_flag::oneshot) ? 1 : 0);
            // Takes the hold that the task would have had, so that `rpc_release_client` has one to
            // drop. The client is thus treated as if a task had come and gone.
            ++client->users;
            rpc_release_client(*client);
        }
        return nullptr;
    }
    auto* task = static_cast<rpc_call_task*>(memory);
    rpc_init_task(*task, client, exit, flags);
    // Set after `rpc_init_task`, which overwrites the flags. It marks the memory as ours to free;
    // a task set up in a caller's own storage lacks it.
    task->flags |= rpc_task_flag::dynamic;
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC: %4d allocated task\n", task->id);
    return task;
}

void rpc_release_task(rpc_call_task& task)
{
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC: %4d release task\n", task.id);
    {
        interrupt_guard masked;
        // Off the list first, so `rpc_killall_tasks` cannot find a task that is being taken apart.
        task.task_link.unlink_if_linked();
    }
    xprt_return_slot(task);
    {
        interrupt_guard masked;
        rpc_del_timer(task);
        rpc_remove_wait_queue(task);
    }
    if (task.credential)
        rpcauth_releasecred(task);
    if (task.buffer) {
        rpc_free(task.buffer);
        task.buffer = nullptr;
    }
    if (rpc_client_handle* client = task.client) {
        // The client goes after the slot and the credential, since the transport is reached
        // through `task.client`.
        task.client = nullptr;
        rpc_release_client(*client);
    }
    task.magic = 0;
    if (task.flags & rpc_task_flag::dynamic) {
        if (rpc_tracing(rpc_trace::scheduler))
            printk("RPC: %4d freeing task\n", task.id);
        rpc_free(&task);
    }
}

void rpc_default_exit(rpc_call_task& task)
{
    rpc_release_task(task);
}

// For an asynchronous task, 0 may mean only that it went to sleep. The caller must not use such a
// task afterwards, as its exit may already have freed it.
int rpc_execute(rpc_call_task& task)
{
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC: %4d rpc_execute flgs %x\n", task.id, task.flags);
    if (!task.is_async())
        return rpc_run_task_loop(task);

    if (rpc_inhibit) {
        printk("<6>RPC: execution inhibited!\n");
        return 0;
    }
    // Tests the count before this call: a second call made while one is in progress finds 1 and
    // reports 2.
    if (async_executing++)
        printk("<4>RPC: %d tasks executed\n", async_executing);
    int status = rpc_run_task_loop(task);
    --async_executing;
    return status;
}

void rpc_schedule()
{
    // If a reschedule is already due, the pass yields after every task. Otherwise tasks 1 to 199
    // run straight through, the 200th yields, and so does each one after it.
    bool yield_each = current->need_resched;
    unsigned count = 0;
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC:      rpc_schedule enter\n");
    for (;;) {
        rpc_call_task* task;
        {
            interrupt_guard masked;
            task = schedq.tasks.front();
            if (!task)
                break;
            rpc_del_timer(*task);
            rpc_remove_wait_queue(*task);
            // Set under the same guard that takes the task off the queue; the loop refuses a task
            // without it.
            task->flags |= rpc_task_flag::running;
        }
        rpc_run_task_loop(*task);
        if (yield_each || ++count >= TASKS_BEFORE_YIELD) {
            yield_each = true;
            schedule();
        }
    }
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC:      rpc_schedule leave\n");
}

rpc_call_task* rpc_new_child(rpc_client_handle* client, rpc_call_task& parent)
{
    rpc_call_task* child =
        rpc_new_task(client, rpc_child_done, rpc_task_flag::async | rpc_task_flag::child);
    if (!child) {
        parent.status = -ENOMEM;
        return nullptr;
    }
    // `rpc_child_done` finds the parent through this.
    child->callback_data = &parent;
    return child;
}

void rpc_run_child(rpc_call_task& parent, rpc_call_task& child, rpc_action callback)
{
    {
        interrupt_guard masked;
        rpc_make_runnable(child);
    }
    // The parent sleeps where `rpc_child_done` looks for it. On waking, `callback` is its first
    // step and finds the child's status in `parent.status`.
    rpc_sleep_on(childq, parent, callback, nullptr);
}

// A null client means every task. Nothing is released here: each task is woken with -EIO and no
// action, and goes through its own exit.
void rpc_killall_tasks(rpc_client_handle* client)
{
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC:      killing all tasks for client %p\n", static_cast<void*>(client));
    interrupt_guard masked;
    ++rpc_inhibit;
    for (rpc_call_task& task : all_tasks.removable()) {
        if (client && task.client != client)
            continue;
        task.status = -EIO;
        task.action = nullptr;
        task.flags |= rpc_task_flag::killed;
        __rpc_wake_up(task);
    }
    --rpc_inhibit;
}

void rpc_dump_tasks()
{
    if (all_tasks.empty())
        return;
    printk("-pid- proc flgs status -client- -prog- --rqstp- -timeout -rpcwait -action- --exit--\n");
    for (rpc_call_task& task : all_tasks) {
        printk("%05d %04d %04x %06d %8p %6d %8p %08ld %8s %8p %8p\n", task.id, task.procedure,
               task.flags, task.status, static_cast<void*>(task.client),
               task.client ? task.client->program : 0, static_cast<void*>(task.request),
               static_cast<long>(task.timeout), rpc_queue_name(task.queue),
               reinterpret_cast<void*>(task.action), reinterpret_cast<void*>(task.exit));
        if (task.flags & rpc_task_flag::nfs_write)
            nfs_write_request_dump(task);
    }
}
