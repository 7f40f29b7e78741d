// The birth and the end of tasks, and the process groups that they form.
#pragma once

#include "abi/process.h"
#include "core/task.h"
#include "lib/user_ptr.h"

struct entry_frame;

// What the kernel's own threads share with the task that starts them.
constexpr u32 CLONE_KERNEL = CLONE_FS | CLONE_FILES | CLONE_SIGHAND;

extern pid_t last_pid;
extern u32 total_forks;

// Adopts orphans.
extern task_record* reaper_task;

void uid_cache_init();

// Makes a child of the current task, which entered the kernel with `frame`. Returns its pid,
// -ENOMEM, -EAGAIN, or -EPERM for a task other than the boot task that asks to share its pid.
long create_task(u32 clone_flags, address_t user_stack, entry_frame& frame);

// Lets the parent go on if it waits for the current task to execute or exit.
void vfork_release();

// Counts a task towards its real uid's limit of processes. Returns 0 or -EAGAIN.
// Counts the task under uid instead; may sleep. -EAGAIN, and nothing changed, without memory.
int user_count_move(task_record& task, uid_t uid);
void user_count_put(task_record& task);

// `status` is what the parent's wait reports.
extern "C" [[noreturn]] void task_exit(int status);

// Each gives up one of the task's contexts, and does nothing when it is gone already. Only
// the current task can give up its address space.
void exit_mm(task_record& task);
void exit_sighand(task_record& task);

// -1 if there is neither such a group nor such a pid.
pid_t process_group_session(pid_t group);

// Whether no member has a parent that could continue it: one in another group of its session.
bool orphaned_process_group(pid_t group);

// For `fill_rusage`: the task's figures added to those of its reaped children.
constexpr int RUSAGE_BOTH = -2;

int fill_rusage(const task_record& task, int who, user_ptr<resource_usage> destination);
