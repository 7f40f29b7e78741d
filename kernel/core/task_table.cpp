// The task table, the task list, the pid hash and the handing out of pids.
//
// Interrupt handlers walk the list and the hash to send signals, so those change only with
// interrupts masked. The boot task has slot 0 and is in neither.

#include "task_table.h"

#include "core/process.h"
#include "cpu_board/interrupts.h"
#include "lib/compiler.h"

#include <algorithm>

constinit list<task_record, &task_record::task_link> task_list;
int nr_tasks;
pid_t last_pid;

namespace {

constexpr int SLOTS_KEPT_FOR_ROOT = 4;
constexpr unsigned PID_BUCKETS = 128;
constexpr pid_t PID_LIMIT = 32768;
constexpr pid_t FIRST_REUSED_PID = 300; // the ones below tend to be daemons' for good

// A free slot holds the address of the next free one.
task_record* task_table[MAX_TASKS];
task_record** free_task_slots;

constinit chain<task_record, &task_record::pid_hash_link> pid_hash[PID_BUCKETS];

// No task uses a number between `last_pid` and this one.
pid_t next_safe_pid = PID_LIMIT;

auto& pid_bucket(pid_t pid)
{
    return pid_hash[static_cast<unsigned>(pid >> 8 ^ pid) % PID_BUCKETS];
}

void push_free_slot(task_record*& slot)
{
    slot = reinterpret_cast<task_record*>(free_task_slots);
    free_task_slots = &slot;
}

// The lowest number from `first` on that is some task's pid, process group or session.
pid_t first_number_in_use(pid_t first)
{
    pid_t lowest = PID_LIMIT;
    for (const task_record& task : task_list) {
        for (pid_t number : {task.pid, task.pgrp, task.session}) {
            if (number >= first)
                lowest = std::min(lowest, number);
        }
    }
    return lowest;
}

} // namespace

BOOT_CODE void task_table_init()
{
    task_table[0] = &boot_task();
    boot_task().task_slot = &task_table[0];
    for (unsigned number = MAX_TASKS - 1; number > 0; --number)
        push_free_slot(task_table[number]);
}

bool claim_task_slot(task_record& task)
{
    if (nr_tasks >= static_cast<int>(MAX_TASKS) - SLOTS_KEPT_FOR_ROOT && current->uid != 0)
        return false;
    if (!free_task_slots)
        return false;

    task.task_slot = free_task_slots;
    free_task_slots = reinterpret_cast<task_record**>(*task.task_slot);
    *task.task_slot = &task;
    return true;
}

void free_task_slot(task_record& task)
{
    push_free_slot(*task.task_slot);
}

int task_slot_number(const task_record& task)
{
    return task.task_slot - task_table;
}

pid_t allocate_pid(u32 clone_flags)
{
    if (clone_flags & CLONE_PID)
        return current->pid;
    if (++last_pid < next_safe_pid)
        return last_pid;

    for (;; ++last_pid) {
        if (last_pid >= PID_LIMIT)
            last_pid = FIRST_REUSED_PID;
        next_safe_pid = first_number_in_use(last_pid);
        if (last_pid < next_safe_pid)
            return last_pid;
    }
}

void link_task(task_record& task)
{
    interrupt_guard masked;
    task_list.push_back(task);
    task.parent->children.push_front(task);
    pid_bucket(task.pid).push_front(task);
    ++nr_tasks;
}

void unlink_task(task_record& task)
{
    interrupt_guard masked;
    task.task_link.unlink();
    task.sibling_link.unlink();
    task.pid_hash_link.unlink();
    --nr_tasks;
}

void reparent_task(task_record& task, task_record& parent)
{
    interrupt_guard masked;
    task.parent = &parent;
    parent.children.move_to_front(task);
    task_list.move_to_back(task);
}

task_record* find_task_by_pid(pid_t pid)
{
    for (task_record& task : pid_bucket(pid)) {
        if (task.pid == pid)
            return &task;
    }
    return nullptr;
}
