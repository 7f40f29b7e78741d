// Ending a task.
//
// A task gives up all it has but its record and stack, which its parent frees after it has read the
// status. Every step takes its pointer away before it acts, so that one may be repeated: a fault
// in the middle of an exit starts the exit again.

#include "core/bottom_half.h"
#include "core/exec_domain.h"
#include "core/ipc.h"
#include "core/module.h"
#include "core/printk.h"
#include "core/process.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "core/syscalls.h"
#include "cpu_board/cache.h"
#include "cpu_board/thread.h"
#include "cpu_board/tlb.h"
#include "memory/address_space.h"
#include "process_group.h"
#include "task_life.h"
#include "terminals/tty.h"
#include "vfs/descriptors.h"
#include "vfs/exec.h"
#include "vfs/fs_context.h"

#include <utility>

namespace {

// The system cannot go on after any of these.
void refuse_fatal_exit()
{
    if (in_interrupt()) {
        printk("Aiee, killing interrupt handler\n");
        panic("Fatal fault in an interrupt");
    }
    if (current == &boot_task())
        panic("Attempted to kill the idle task!");
    if (current == reaper_task)
        panic("The first process has exited");
}

// By the task list, because a tracer may have adopted some of them.
void bequeath_offspring()
{
    for (task_record& task : task_list) {
        if (task.birth_parent != current)
            continue;
        task.birth_parent = reaper_task;
        task.exit_signal = SIGCHLD;
        if (task.parent_death_signal)
            send_sig(task.parent_death_signal, task, sent_by::process);
    }
}

void hand_over(task_record& child)
{
    {
        interrupt_guard masked;
        child.flags &= ~(task_flag::traced | task_flag::tracing_syscalls);
        child.parent = child.birth_parent;
        child.parent->children.move_to_front(child);
    }
    if (child.state == task_state::zombie)
        notify_parent(child, child.exit_signal);
    if (is_job_of(child, *current))
        hang_up_if_orphaned(child.pgrp);
}

// The current task is a zombie already, and so no longer holds its group together.
void notify_exit()
{
    bequeath_offspring();
    if (is_job_of(*current, *current->parent))
        hang_up_if_orphaned(current->pgrp);
    notify_parent(*current, current->exit_signal);

    while (task_record* child = current->children.front())
        hand_over(*child);
    if (current->session_leader)
        drop_controlling_tty(true);
}

} // namespace

void exit_mm(task_record& task)
{
    if (task.mm == &boot_mm)
        return;

    mm_struct& old = *task.mm;
    flush_cache_mm(old);
    tlb_invalidate_mm(old);
    old.context = 0;
    task.mm = &boot_mm;
    task.swappable = false;
    activate_current_mm();
    vfork_release();
    memory_context_put(old);
}

void exit_sighand(task_record& task)
{
    signal_handlers* handlers = std::exchange(task.sig, nullptr);
    compiler_barrier(); // from here on no interrupt sends anything
    if (handlers)
        signal_handlers_put(*handlers);
    flush_signals(task);
}

void drop_module_uses(task_record& task)
{
    if (exec_domain* domain = std::exchange(task.exec_domain, nullptr))
        module_use_put(domain->module);
    if (binfmt* format = std::exchange(task.binfmt, nullptr))
        module_use_put(format->module);
}

void task_exit(int status)
{
    refuse_fatal_exit();
    enable_interrupts(); // a fault may have struck while they were masked
    task_record& task = *current;
    task.flags |= task_flag::exiting;
    del_timer(task.real_timer);

    // `schedule` returns only if something slept after the task had become a zombie.
    for (;;) {
        sem_exit();
        exit_mm(task);
        exit_files(task);
        exit_fs(task);
        exit_sighand(task);
        release_fpu();

        task.exit_code = status;
        set_current_state(task_state::zombie);
        notify_exit();
        drop_module_uses(task);
        schedule();
    }
}

long sys_exit(int value)
{
    task_exit(wait_status::exited(value));
}
