// The tables through which tasks are found, for those who add and remove tasks.
#pragma once

#include "core/task.h"

void task_table_init();

// Fails when the table is full for the current task's user.
bool claim_task_slot(task_record& task);
void free_task_slot(task_record& task);
int task_slot_number(const task_record& task);

pid_t allocate_pid(u32 clone_flags);

// Enters a task on the task list, in the pid hash and as the youngest child of its `parent`.
void link_task(task_record& task);
void unlink_task(task_record& task);

// The task that a system call means by `pid`, where 0 is the caller. Null if there is none.
inline task_record* task_named_by(pid_t pid)
{
    return pid == 0 ? current : find_task_by_pid(pid);
}

// In a system call this pid stands for all the tasks that come into question.
constexpr pid_t EVERY_PROCESS = -1;

// The process group that a system call means by any other negative pid.
constexpr pid_t group_named_by(pid_t negative_pid)
{
    return static_cast<pid_t>(0U - static_cast<u32>(negative_pid));
}
