// Giving up the processor, and getting it back.
#pragma once

#include "abi/errno.h"
#include "core/task.h"
#include "lib/compiler.h"

constexpr long NO_TIMEOUT = 0x7fffffff;

// Added to `task_record::policy`: the next `schedule` lets others win a tie, and clears it.
constexpr u32 SCHED_YIELD = 0x10;

// Exactly the real-time policies have such a priority.
inline bool is_real_time(const task_record& task)
{
    return task.rt_priority != 0;
}

extern int nr_running; // tasks on the run queue

void scheduler_init();

// Prints every task's state to the log.
void show_task_states();

// Runs other tasks; returns when the caller is runnable and chosen. Enables interrupts.
extern "C" void schedule();

// Sleeps in the state that the caller has set. Returns the ticks that were left.
long schedule_timeout(long ticks);

// Makes a task runnable. Never sleeps.
void wake_task(task_record& task);

inline void set_current_state(int state)
{
    compiler_barrier();
    current->state = state;
    compiler_barrier();
}

// Sleeps, deaf to signals, until woken or until `ticks` have passed.
inline void sleep_ticks(long ticks)
{
    set_current_state(task_state::uninterruptible);
    schedule_timeout(ticks);
}

inline bool signal_pending()
{
    compiler_barrier();
    return current->sigpending;
}

// Lets the other runnable tasks go first, once.
inline void yield_processor()
{
    current->policy |= SCHED_YIELD;
    schedule();
}

// For long loops: lets a waiting task run.
inline void reschedule_if_needed()
{
    compiler_barrier();
    if (current->need_resched)
        schedule();
}

// Sleeps on `head` until `done()`, which must not sleep itself.
template <typename Condition>
void wait_until(wait_head& head, Condition done)
{
    waiter queued{head};
    for (;;) {
        set_current_state(task_state::uninterruptible);
        if (done())
            return;
        schedule();
    }
}

// The same, but gives -ERESTARTSYS when a signal comes first.
template <typename Condition>
[[nodiscard]] int wait_until_interruptible(wait_head& head, Condition done)
{
    waiter queued{head};
    for (;;) {
        set_current_state(task_state::interruptible);
        if (done())
            return 0;
        if (signal_pending())
            return -ERESTARTSYS;
        schedule();
    }
}
