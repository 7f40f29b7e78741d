// The named queues on which RPC tasks sleep, their alarms, and waking them.
//
// A task is on at most one queue. Everything here runs with interrupts masked, since the
// transports wake tasks from their sockets' callbacks and the alarms fire in the timer bottom half.

#include "abi/errno.h"
#include "core/printk.h"
#include "core/timer.h"
#include "cpu_board/interrupts.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"
#include "rpciod_internal.h"

// Moves RPC tasks between sleeping and being runnable. rpc_sleep_on links a task into a queue,
// sets its alarm if it has a timeout and clears its running flag. Every wake-up, by an event or by
// the alarm, goes through __rpc_wake_up, which stops the alarm, unlinks the task and hands it to
// rpc_make_runnable. From there an asynchronous task goes onto schedq for rpciod, while the
// sleeper of a synchronous one is woken. The functions that take no interrupt_guard of their own
// rely on their caller to have interrupts masked.
rpc_task_queue schedq{.name = "schedq"};
rpc_task_queue childq{.name = "childq"};
rpc_task_queue delayq{.name = "delayq"};

namespace {

// A timeout that overflows the clock's half range.
constexpr u32 SUBSTITUTE_TIMEOUT = 10 * HZ;

} // namespace

const char* rpc_queue_name(const rpc_task_queue* queue)
{
    if (!queue)
        return " <NULL> ";
    return queue->name ? queue->name : "unknown";
}

// Adding a task to the queue it is already on succeeds and leaves its place unchanged. A task on
// another queue stays there and the caller gets -EAGAIN, so it must be removed first.
int rpc_add_wait_queue(rpc_task_queue& queue, rpc_call_task& task)
{
    if (task.queue == &queue)
        return 0;
    if (task.queue) {
        printk("<4>RPC: doubly enqueued task!\n");
        return -EAGAIN;
    }
    // The queues are defined with just a name, and their list is set up at the first add. That is
    // why the wakers test initialised() before looking at the front.
    if (!queue.tasks.initialised())
        queue.tasks.reset();
    // Swapper tasks go to the front, where the next wake-up or run finds them first; of two, the
    // later one is ahead.
    if (task.flags & rpc_task_flag::swapper)
        queue.tasks.push_front(task);
    else
        queue.tasks.push_back(task);
    task.queue = &queue;
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC: %4d added to queue %p \"%s\"\n", task.id, static_cast<void*>(&queue),
               rpc_queue_name(&queue));
    return 0;
}

namespace {

void rpc_add_timer(rpc_call_task& task, rpc_timer_function function)
{
    u32 ticks = task.timeout;
    // Taken as signed, a timeout of 0x80000000 ticks or more is negative, and its expiry would
    // seem to lie in the past.
    if (static_cast<s32>(ticks) < 0) {
        printk("<3>RPC: bad timeout value %ld - setting to 10 sec!\n", static_cast<long>(ticks));
        ticks = SUBSTITUTE_TIMEOUT;
    }
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC: %4d setting alarm for %lu ms\n", task.id,
               static_cast<unsigned long>(ticks) * (1000 / HZ));
    task.timer.data = &task;
    task.timer.function = function ? function : rpc_timer_expired;
    // The timer must be off the timer list before its expiry changes and it is added again.
    del_timer(task.timer);
    task.timer.expires = jiffies + ticks;
    add_timer(task.timer);
}

} // namespace

void rpc_make_runnable(rpc_call_task& task)
{
    // The alarm has to be stopped first, or it would later fire on a task that is already running;
    // __rpc_wake_up calls rpc_del_timer for this.
    if (task.timer.pending()) {
        printk("<3>RPC: task w/ running timer in rpc_make_runnable!!\n");
        return;
    }
    task.flags |= rpc_task_flag::running;
    if (task.is_async()) {
        if (int error = rpc_add_wait_queue(schedq, task)) {
            printk("<4>RPC: failed to add task to queue: error: %d!\n", error);
            task.status = error;
            return;
        }
        rpciod_wake_idle();
    } else {
        wake_sleepers(task.wait);
    }
}

void rpc_remove_wait_queue(rpc_call_task& task)
{
    rpc_task_queue* queue = task.queue;
    if (!queue)
        return;
    task.queue_link.unlink();
    task.queue = nullptr;
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC: %4d removed from queue %p \"%s\"\n", task.id, static_cast<void*>(queue),
               rpc_queue_name(queue));
}

// Clearing the timeout matters as much as stopping the timer: rpc_sleep_on sets an alarm for any
// timeout left in the task, so a stale one would cut the next sleep short.
void rpc_del_timer(rpc_call_task& task)
{
    if (!task.timeout && !task.timer.pending())
        return;
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC: %4d deleting timer\n", task.id);
    del_timer(task.timer);
    task.timeout = 0;
}

void rpc_sleep_on(rpc_task_queue& queue, rpc_call_task& task, rpc_action callback,
                  rpc_timer_function timer)
{
    // Held to the end, so that no wake-up or alarm sees the task queued but still marked running.
    interrupt_guard masked;
    // On failure the task does not sleep: it keeps its running flag and old callback, gets no
    // alarm, and finds the error in its status.
    if (int error = rpc_add_wait_queue(queue, task)) {
        printk("<4>RPC: failed to add task to queue: error: %d!\n", error);
        task.status = error;
        return;
    }
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC: %4d sleep_on(queue \"%s\" time %u)\n", task.id, rpc_queue_name(&queue),
               static_cast<unsigned>(jiffies));
    task.callback = callback;
    // The caller sets the timeout beforehand; with zero the task sleeps until something else wakes
    // it.
    if (task.timeout)
        rpc_add_timer(task, timer);
    task.flags &= ~rpc_task_flag::running;
}

void __rpc_wake_up(rpc_call_task& task)
{
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC: %4d __rpc_wake_up (now %ld inh %d)\n", task.id, static_cast<long>(jiffies),
               rpc_inhibit);
    // Nothing else in the task can be relied on without the magic, so it is left untouched, still
    // linked if it was, and all tracing is turned on.
    if (task.magic != RPC_TASK_MAGIC) {
        printk("<3>RPC: attempt to wake up non-existing task!\n");
        rpc_debug = ~0U;
        return;
    }
    rpc_del_timer(task);
    // A task on schedq is already waiting to be run and keeps its place. From any other queue it
    // must be unlinked now, or rpc_make_runnable could not add it to schedq.
    if (task.queue != &schedq)
        rpc_remove_wait_queue(task);
    // A second wake-up finds the running flag set and does not queue the task again.
    if (!task.is_running()) {
        task.flags |= rpc_task_flag::callback_pending;
        rpc_make_runnable(task);
    }
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC:      __rpc_wake_up done\n");
}

void rpc_wake_up_task(rpc_call_task& task)
{
    interrupt_guard masked;
    __rpc_wake_up(task);
}

// Wakes at most one task, the front one, and returns it already woken; null means that the queue
// is empty or was never used.
rpc_call_task* rpc_wake_up_next(rpc_task_queue& queue)
{
    interrupt_guard masked;
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC:      wake_up_next(%p \"%s\")\n", static_cast<void*>(&queue),
               rpc_queue_name(&queue));
    rpc_call_task* task = queue.tasks.initialised() ? queue.tasks.front() : nullptr;
    if (task)
        __rpc_wake_up(*task);
    return task;
}

void rpc_wake_all_status(rpc_task_queue& queue, int status)
{
    interrupt_guard masked;
    if (!queue.tasks.initialised())
        return;
    while (rpc_call_task* task = queue.tasks.front()) {
        // Set before the wake-up, so that the task finds it when it runs.
        task->status = status;
        __rpc_wake_up(*task);
        // A task that could not be woken would stay first for ever.
        if (task->queue == &queue)
            rpc_remove_wait_queue(*task);
    }
}

void rpc_wake_all(rpc_task_queue& queue)
{
    interrupt_guard masked;
    if (!queue.tasks.initialised())
        return;
    while (rpc_call_task* task = queue.tasks.front()) {
        __rpc_wake_up(*task);
        // __rpc_wake_up leaves a task linked when its magic is wrong or the queue is schedq;
        // without this the loop would never end.
        if (task->queue == &queue)
            rpc_remove_wait_queue(*task);
    }
}

void rpc_timer_expired(void* argument)
{
    auto& task = *static_cast<rpc_call_task*>(argument);
    if (rpc_tracing(rpc_trace::scheduler))
        printk("RPC: %d timeout (default timer)\n", task.id);
    task.status = -ETIMEDOUT;
    // The alarm has fired, so no timeout may remain for a later sleep.
    task.timeout = 0;
    rpc_wake_up_task(task);
}

// The end of the delay gives status 0, where the default alarm would give -ETIMEDOUT. With zero
// ticks no alarm is set, and the task stays on delayq until it is woken some other way.
void rpc_delay(rpc_call_task& task, u32 ticks)
{
    task.timeout = ticks;
    rpc_sleep_on(delayq, task, nullptr, [](void* argument) {
        auto& delayed = *static_cast<rpc_call_task*>(argument);
        delayed.status = 0;
        delayed.timeout = 0;
        rpc_wake_up_task(delayed);
    });
}
