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
#include "run_queue.h"
#include "task_table.h"
#include "timekeeping.h"

constinit list<task_record, &task_record::run_link> run_queue;
int nr_running;

namespace {

constexpr int REAL_TIME_WEIGHT = 1000;
constexpr int IDLE_WEIGHT = -1000;

// Runs ahead of `current` during a switch, so that a wake-up just then marks the right task.
task_record* current_on_processor = &boot_task_block.task;

struct choice {
    task_record* task;
    int weight;
};

// Staying in the address space of `running` is a little cheaper, and so weighs a little more.
int weigh(const task_record& task, const task_record& running)
{
    if (is_real_time(task))
        return REAL_TIME_WEIGHT + task.rt_priority;
    if (task.counter == 0)
        return 0;
    return task.counter + task.priority + (task.mm == running.mm);
}

void check_preemption(const task_record& woken)
{
    task_record& running = *current_on_processor;
    if (&running == &boot_task() || weigh(woken, running) > weigh(running, running))
        running.need_resched = true;
}

// Brings the run queue in line with the state of the task that calls `schedule`. Returns whether
// that task is to win a tie, which one that has just gone to the end of the queue must not.
bool settle(task_record& task)
{
    bool gave_way = task.policy & SCHED_YIELD;
    task.policy &= ~SCHED_YIELD;
    task.need_resched = false;
    if (&task == &boot_task())
        return false;

    if (task.policy == SCHED_RR && task.counter == 0) {
        task.counter = task.priority;
        run_queue.move_to_back(task);
        gave_way = true;
    }
    if ((task.state & task_state::interruptible) && task.sigpending)
        task.state = task_state::running;
    if (task.state == task_state::running)
        return !gave_way;

    task.run_link.unlink();
    --nr_running;
    return false;
}

choice heaviest(task_record& previous, bool previous_first)
{
    choice best{&boot_task(), IDLE_WEIGHT};
    if (previous_first)
        best = {&previous, weigh(previous, previous)};
    for (task_record& task : run_queue) {
        int weight = weigh(task, previous);
        if (weight > best.weight)
            best = {&task, weight};
    }
    return best;
}

void hand_out_time_slices()
{
    enable_interrupts();
    for (task_record& task : task_list)
        task.counter = (task.counter >> 1) + task.priority;
    mask_interrupts();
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
    task.state = task_state::running;
    if (task.run_link.linked())
        return;
    run_queue.push_front(task);
    ++nr_running;
    check_preemption(task);
}

void schedule()
{
    if (!tq_scheduler.empty())
        task_queue_run(tq_scheduler);
    if (in_interrupt()) {
        printk("Scheduling in interrupt\n");
        force_oops();
    }
    if (bh_active & bh_mask)
        run_bottom_halves();

    mask_interrupts();
    task_record& previous = *current;
    bool previous_first = settle(previous);
    choice next;
    while ((next = heaviest(previous, previous_first)).weight == 0)
        hand_out_time_slices();
    current_on_processor = next.task;
    enable_interrupts();

    if (next.task != &previous) {
        ++kstat.context_switches;
        switch_to_task(previous, *next.task);
    }
}
