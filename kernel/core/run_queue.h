// The runnable tasks and their weights. Interrupts are masked for all of this.
#pragma once

#include "core/scheduler.h"

// Among equals the task nearest the front runs. The idle task is never on it.
extern list<task_record, &task_record::run_link> run_queue;

// As `schedule`, but entered and left with interrupts masked.
extern "C" void schedule_masked();

constexpr int REAL_TIME_WEIGHT = 1000;
constexpr int IDLE_WEIGHT = -1000;

// Staying in the current address space is a little cheaper, and so weighs a little more.
inline int weigh(const task_record& task)
{
    if (is_real_time(task))
        return REAL_TIME_WEIGHT + task.rt_priority;
    if (task.counter == 0)
        return 0;
    return task.counter + task.priority + (task.mm == current->mm);
}

inline void check_preemption(const task_record& woken)
{
    if (current == &boot_task() || weigh(woken) > weigh(*current))
        current->need_resched = true;
}

[[gnu::always_inline]] inline void make_runnable(task_record& task)
{
    task.state = task_state::running;
    if (task.run_link.linked())
        return;
    run_queue.push_front(task);
    ++nr_running;
    check_preemption(task);
}
