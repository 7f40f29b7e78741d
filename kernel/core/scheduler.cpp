// Choosing the task that runs.
//
// The heaviest runnable task wins. A real-time task outweighs every normal one; a normal task
// weighs what is left of its time slice plus its priority. When all runnable tasks have used up
// their slices, every task gets a new one, and a sleeper keeps half of what it had saved.
//
// The kernel is not preempted: a wake-up only marks the running task, which gives way at its next
// `schedule`, at the latest on its way back to user mode.

#include "core/scheduler.h"

#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/statistics.h"
#include "cpu_board/thread.h"
#include "cpu_board/tlb.h"
#include "run_queue.h"
#include "task_table.h"
#include "timekeeping.h"

constinit list<task_record, &task_record::run_link> run_queue;
int nr_running;

namespace {

struct choice {
    task_record* task;
    int weight;
};

// Returns whether the task has yielded, or has used up its turn in a round robin.
bool end_turn(task_record& task)
{
    bool yielded = task.policy & SCHED_YIELD;
    task.policy &= ~SCHED_YIELD;
    if (task.policy != SCHED_RR || task.counter != 0)
        return yielded;
    task.counter = task.priority;
    run_queue.move_to_back(task);
    return true;
}

// Brings the run queue in line with the state of the task that calls `schedule`. Returns whether
// that task is to win a tie, which one that has just gone to the end of the queue must not.
[[gnu::always_inline]] inline bool settle(task_record& task)
{
    task.need_resched = false;
    if (&task == &boot_task())
        return false;

    bool gave_way = task.policy != SCHED_NORMAL && end_turn(task);
    if (task.sigpending && (task.state & task_state::interruptible))
        task.state = task_state::running;
    if (task.state == task_state::running)
        return !gave_way;

    task.run_link.unlink();
    --nr_running;
    return false;
}

[[gnu::always_inline]] inline choice heaviest(bool current_first)
{
    choice best{&boot_task(), IDLE_WEIGHT};
    if (current_first)
        best = {current, weigh(*current)};
    for (task_record& task : run_queue) {
        int weight = weigh(task);
        if (weight > best.weight)
            best = {&task, weight};
    }
    return best;
}

[[gnu::cold, gnu::noinline]] task_record* after_new_time_slices(bool current_first)
{
    enable_interrupts();
    for (task_record& task : task_list)
        task.counter = (task.counter >> 1) + task.priority;
    mask_interrupts();
    return heaviest(current_first).task;
}

// Entered and left with interrupts masked.
[[gnu::noinline]] void run_deferred_work()
{
    if (in_interrupt()) {
        printk("Scheduling in interrupt\n");
        force_oops();
    }
    enable_interrupts();
    task_queue_run(tq_scheduler);
    if (bh_active & bh_mask)
        run_bottom_halves();
    mask_interrupts();
}

[[gnu::always_inline]] inline void run_heaviest()
{
    if (!tq_scheduler.empty() || (bh_active & bh_mask) || in_interrupt())
        run_deferred_work();

    bool current_first = settle(*current);
    choice next = heaviest(current_first);
    if (next.weight == 0)
        next.task = after_new_time_slices(current_first);

    if (next.task != current) {
        ++kstat.context_switches;
        current->scheduled_from = address_of(__builtin_return_address(0));
        load_address_space_id(*next.task->mm);
        switch_to_task(*current, *next.task);
    }
}

void timer_queue_bottom_half()
{
    task_queue_run(tq_timer);
}

void immediate_bottom_half()
{
    task_queue_run(tq_immediate);
}

} // namespace

BOOT_CODE void scheduler_init()
{
    task_table_init();
    bh_install(bottom_half::timer, timer_bottom_half);
    bh_install(bottom_half::timer_queue, timer_queue_bottom_half);
    bh_install(bottom_half::immediate, immediate_bottom_half);
}

void wake_task(task_record& task)
{
    interrupt_guard masked;
    make_runnable(task);
}

void schedule_masked()
{
    run_heaviest();
}

void schedule()
{
    mask_interrupts();
    run_heaviest();
    enable_interrupts();
}
