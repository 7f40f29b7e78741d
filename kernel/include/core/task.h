// The task record, which lies at the bottom of the block that also holds the task's kernel stack.
//
// The kernel is not preempted, so a task's fields are stable between two sleeps, except those that
// interrupts touch: the state, the run queue, signals and times.
#pragma once

#include "abi/capability.h"
#include "abi/resource.h"
#include "abi/scheduling.h"
#include "abi/signal.h"
#include "abi/types.h"
#include "core/timer.h"
#include "core/wait.h"
#include "cpu_board/cpu_state.h"

struct counting_sem;
struct descriptor_table;
struct mm_struct;
struct signal_handlers;
struct signal_queue;
struct tty_record;

// Bits of `task_record::flags`.
namespace task_flag {
constexpr u32 exiting = 0x4;
constexpr u32 traced = 0x10;
constexpr u32 tracing_syscalls = 0x20;
constexpr u32 forked_no_exec = 0x40;
constexpr u32 used_privilege = 0x100;
constexpr u32 dumped_core = 0x200;
constexpr u32 signaled = 0x400;
constexpr u32 reclaiming = 0x800;
constexpr u32 vfork_child = 0x1000;
} // namespace task_flag

constexpr unsigned MAX_TASKS = 512;
constexpr unsigned MAX_GROUPS = 32;
constexpr pid_t INIT_PID = 1;
constexpr int DEFAULT_PRIORITY = 20;
constexpr int MAX_PRIORITY = 40;

struct task_record {
    int state; // a `task_state`
    u32 flags;
    int sigpending; // an unblocked signal is pending
    struct exec_domain* exec_domain;
    int need_resched;
    int counter;  // ticks left of the time slice
    int priority; // ticks in a full slice
    int processor;
    list_link task_link; // in `task_list`
    list_link run_link;  // linked exactly while on the run queue

    struct binfmt* binfmt;
    int exit_code;
    int exit_signal;
    int parent_death_signal;
    u32 personality;
    bool dumpable;
    bool did_exec;

    pid_t pid;
    pid_t pgrp;
    pid_t tty_old_pgrp;
    pid_t session;
    bool session_leader;

    task_record* birth_parent;
    task_record* parent; // differs from `birth_parent` while a tracer has adopted the task
    list_link sibling_link;
    list<task_record, &task_record::sibling_link> children; // the youngest first
    chain_link pid_hash_link;
    task_record** task_slot;
    wait_head child_exit_wait;
    counting_sem* vfork_done;

    u32 policy;
    int rt_priority;
    address_t scheduled_from; // where it last called the scheduler, or else will start

    // Interval timers and times, in ticks.
    u32 it_real_value, it_prof_value, it_virt_value;
    u32 it_real_incr, it_prof_incr, it_virt_incr;
    timer_entry real_timer;
    u32 user_time, system_time, children_user_time, children_system_time;
    u32 start_time;
    u32 processor_user_time, processor_system_time;

    u32 min_flt, maj_flt, nswap, cmin_flt, cmaj_flt, cnswap;
    bool swappable;

    uid_t uid, euid, suid, fsuid;
    gid_t gid, egid, sgid, fsgid;
    unsigned ngroups;
    gid_t groups[MAX_GROUPS];
    capability_set cap_effective, cap_inheritable, cap_permitted;
    struct user_count* user_count;
    resource_limit rlim[RLIMIT_COUNT];

    bool used_math;
    char comm[16];
    int link_count; // symbolic links being followed
    tty_record* tty;
    struct sem_undo_record* sem_undo;
    struct sem_pending_op* sem_sleeping;
    task_cpu_state thread;

    // Each may be shared with other tasks. Exit clears them; `mm` becomes the boot address space.
    struct fs_context* fs_context;
    descriptor_table* files;
    mm_struct* mm;
    signal_handlers* sig;

    signal_set signal;
    signal_set blocked;
    signal_set awaited; // by rt_sigtimedwait, so kept even where the default ignores them
    signal_queue* sigqueue;
    signal_queue** sigqueue_tail;
    address_t sas_ss_sp;
    size_t sas_ss_size;
};

register task_record* current asm("$28");

// Every task but the idle task, the oldest first.
extern list<task_record, &task_record::task_link> task_list;

struct alignas(TASK_BLOCK_SIZE) task_block {
    task_record task;
    u32 stack[(TASK_BLOCK_SIZE - sizeof(task_record)) / sizeof(u32)];
};
static_assert(sizeof(task_block) == TASK_BLOCK_SIZE);

extern "C" task_block boot_task_block;

// The task that ran start-up and then became the idle task.
inline task_record& boot_task()
{
    return boot_task_block.task;
}

extern int nr_tasks; // forked and not yet released

task_record* find_task_by_pid(pid_t pid);

// Makes a task the youngest child of `parent` and the last on `task_list`, as tracing does.
void reparent_task(task_record& task, task_record& parent);

// Whether the current task has a privilege. Ask last: a yes is recorded as its use.
inline bool capable(capability which)
{
    if (!(current->cap_effective & capability_bit(which)))
        return false;
    current->flags |= task_flag::used_privilege;
    return true;
}
