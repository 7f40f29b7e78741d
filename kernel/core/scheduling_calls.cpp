// The system calls that read and change how tasks are scheduled.

#include "core/scheduler.h"
#include "core/syscalls.h"
#include "cpu_board/interrupts.h"
#include "cpu_board/user_access.h"
#include "run_queue.h"
#include "task_table.h"

#include <algorithm>

namespace {

// Negative, so that it cannot equal a real policy; set_scheduling then keeps the policy the task
// already has.
constexpr int KEEP_POLICY = -1;
constexpr time_span ROUND_ROBIN_INTERVAL = {.seconds = 0, .nanoseconds = 150'000};

// A larger number is a better priority, so niceness is subtracted. The inner clamp keeps the
// subtraction from overflowing: an increment of INT_MIN counts as -MAX_PRIORITY, and the outer
// clamp then gives MAX_PRIORITY. The result is never below 1.
int priority_after_nice(int priority, int increment)
{
    return std::clamp(priority - std::clamp(increment, -MAX_PRIORITY, MAX_PRIORITY), 1,
                      MAX_PRIORITY);
}

// Whether `which` and `who` of getpriority and setpriority mean this task.
bool is_selected(const task_record& task, unsigned which, int who)
{
    switch (which) {
    case PRIO_PROCESS:
        return who ? task.pid == who : &task == current;
    case PRIO_PGRP:
        return task.pgrp == (who ? who : current->pgrp);
    default:
        return task.uid == (who ? static_cast<uid_t>(who) : current->uid);
    }
}

int set_priority(task_record& task, int priority)
{
    if (task.uid != current->euid && task.uid != current->uid && !capable(capability::sys_nice))
        return -EPERM;
    // The owner may lower a priority or leave it alone; raising it takes the capability.
    if (priority > task.priority && !capable(capability::sys_nice))
        return -EACCES;
    task.priority = priority;
    return 0;
}

long set_scheduling(pid_t pid, int policy, user_ptr<const scheduling_parameters> parameters)
{
    if (!parameters || pid < 0)
        return -EINVAL;
    scheduling_parameters wanted;
    if (int error = user_read_value(wanted, parameters))
        return error;

    // Masked only after the user's memory has been read, since that read may fault and sleep. From
    // here the task is looked up, checked and changed in one step.
    interrupt_guard masked;
    task_record* task = task_named_by(pid);
    if (!task)
        return -ESRCH;
    // SCHED_YIELD is a flag kept in the same field as the policy, so it is stripped before the
    // range checks below.
    if (policy < 0)
        policy = static_cast<int>(task->policy & ~SCHED_YIELD);
    // Both bounds are 0 for SCHED_NORMAL, so an ordinary task with a wanted priority of 5 gets
    // -EINVAL.
    if (policy > SCHED_RR || wanted.priority < sys_sched_get_priority_min(policy) ||
        wanted.priority > sys_sched_get_priority_max(policy))
        return -EINVAL;

    bool own = current->euid == task->euid || current->euid == task->uid;
    // Tests the policy after KEEP_POLICY is resolved, so changing only the parameters of a
    // real-time task needs the capability too, even for its owner.
    if ((policy != SCHED_NORMAL || !own) && !capable(capability::sys_nice))
        return -EPERM;

    task->policy = policy;
    task->rt_priority = wanted.priority;
    // A sleeping task is on no queue and has no place to move.
    if (task->run_link.linked())
        run_queue.move_to_front(*task);
    // The changed task may now deserve the processor more than the caller does.
    current->need_resched = true;
    return 0;
}

long priority_bound(int policy, int real_time_bound)
{
    if (policy == SCHED_NORMAL)
        return 0;
    return policy == SCHED_FIFO || policy == SCHED_RR ? real_time_bound : -EINVAL;
}

} // namespace

long sys_nice(int increment)
{
    if (increment < 0 && !capable(capability::sys_nice))
        return -EPERM;
    current->priority = priority_after_nice(current->priority, increment);
    return 0;
}

// Gives the static priority and no nice value, which could be taken for an error.
long sys_getpriority(unsigned which, int who)
{
    // `which` is unsigned, so a negative argument fails here too, and the default case of
    // is_selected is left with PRIO_USER alone.
    if (which > PRIO_USER)
        return -EINVAL;

    // Lies below every priority, which is at least 1, so the first match replaces it: priorities
    // 15 and 20 give 20.
    int highest = -ESRCH;
    for (const task_record& task : task_list) {
        if (is_selected(task, which, who))
            highest = std::max(highest, task.priority);
    }
    return highest;
}

long sys_setpriority(unsigned which, int who, int nice)
{
    if (which > PRIO_USER)
        return -EINVAL;

    int result = -ESRCH;
    for (task_record& task : task_list) {
        if (!is_selected(task, which, who))
            continue;
        // Counts from DEFAULT_PRIORITY, not from the present priority as sys_nice does, so
        // repeating the call changes nothing more.
        int error = set_priority(task, priority_after_nice(DEFAULT_PRIORITY, nice));
        // A later success does not hide an error: 0, -EACCES, 0 gives -EACCES. Of several errors
        // the last one is returned.
        if (error || result == -ESRCH)
            result = error;
    }
    return result;
}

long sys_sched_setparam(pid_t pid, user_ptr<const scheduling_parameters> parameters)
{
    return set_scheduling(pid, KEEP_POLICY, parameters);
}

long sys_sched_setscheduler(pid_t pid, int policy, user_ptr<const scheduling_parameters> parameters)
{
    return set_scheduling(pid, policy, parameters);
}

long sys_sched_getparam(pid_t pid, user_ptr<scheduling_parameters> parameters)
{
    if (!parameters || pid < 0)
        return -EINVAL;
    const task_record* task = task_named_by(pid);
    return task ? user_write_value({task->rt_priority}, parameters) : -ESRCH;
}

long sys_sched_getscheduler(pid_t pid)
{
    if (pid < 0)
        return -EINVAL;
    const task_record* task = task_named_by(pid);
    return task ? static_cast<long>(task->policy & ~SCHED_YIELD) : -ESRCH;
}

long sys_sched_yield()
{
    interrupt_guard masked;
    // set_scheduling clears this flag when it stores a policy, and sys_sched_getscheduler hides it
    // from the user.
    current->policy |= SCHED_YIELD;
    current->need_resched = true;
    run_queue.move_to_back(*current);
    return 0;
}

long sys_sched_get_priority_max(int policy)
{
    return priority_bound(policy, MAX_RT_PRIORITY);
}

long sys_sched_get_priority_min(int policy)
{
    return priority_bound(policy, MIN_RT_PRIORITY);
}

// The pid is not looked at; the answer is the same for every task.
long sys_sched_rr_get_interval(pid_t, user_ptr<time_span> interval)
{
    return user_write_value(ROUND_ROBIN_INTERVAL, interval);
}
