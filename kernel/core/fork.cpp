// Making a task.
//
// The child starts as a copy of its parent's record. Nothing can find it, signal it or run it until
// it is complete, so a failure only has to give back what was taken for it.

#include "core/exec_domain.h"
#include "core/module.h"
#include "core/process.h"
#include "core/scheduler.h"
#include "core/semaphore.h"
#include "core/signal.h"
#include "cpu_board/thread.h"
#include "lib/scope_exit.h"
#include "lib/string.h"
#include "memory/address_space.h"
#include "task_life.h"
#include "task_table.h"
#include "user_count.h"
#include "vfs/descriptors.h"
#include "vfs/exec.h"
#include "vfs/fs_context.h"

u32 total_forks;

namespace {

task_record* copy_own_record()
{
    void* block = pointer_to(__get_free_pages(ALLOC_KERNEL, TASK_BLOCK_ORDER));
    return block ? static_cast<task_record*>(memcpy(block, current, sizeof(task_record))) : nullptr;
}

void take_module_uses(const task_record& child)
{
    if (child.exec_domain)
        module_use_get(child.exec_domain->module);
    if (child.binfmt)
        module_use_get(child.binfmt->module);
}

u32 flags_for_child(u32 clone_flags)
{
    u32 flags = current->flags & ~(task_flag::used_privilege | task_flag::vfork_child);
    if (!(clone_flags & CLONE_PTRACE))
        flags &= ~(task_flag::traced | task_flag::tracing_syscalls);
    if (clone_flags & CLONE_VFORK)
        flags |= task_flag::vfork_child;
    return flags | task_flag::forked_no_exec;
}

// Replaces all in the copied record that belongs to the parent alone.
void start_afresh(task_record& child, u32 clone_flags)
{
    child.state = task_state::uninterruptible;
    child.flags = flags_for_child(clone_flags);
    child.did_exec = child.swappable = child.session_leader = false;
    child.tty_old_pgrp = 0;
    child.exit_signal = static_cast<int>(clone_flags & CLONE_EXIT_SIGNAL);
    child.parent_death_signal = 0;
    child.sem_undo = nullptr;

    child.run_link = {};
    child.birth_parent = child.parent = current;
    // Traced from its birth by the one who traces its parent, which can let it go on.
    if (child.flags & task_flag::traced)
        child.parent = current->parent;
    child.children.reset();
    wait_head_init(child.child_exit_wait);
    child.vfork_done = nullptr;

    child.sigpending = false;
    child.signal = {};
    child.sigqueue = nullptr;
    child.sigqueue_tail = &child.sigqueue;

    child.it_real_value = child.it_virt_value = child.it_prof_value = 0;
    child.it_real_incr = child.it_virt_incr = child.it_prof_incr = 0;
    child.real_timer.link = {};
    child.real_timer.data = &child;
    child.user_time = child.system_time = 0;
    child.children_user_time = child.children_system_time = 0;
    child.processor_user_time = child.processor_system_time = 0;
    child.start_time = jiffies;

    child.files = nullptr;
    child.fs_context = nullptr;
    child.sig = nullptr;
}

bool inherit_signal_handlers(bool share, task_record& child)
{
    if (!current->sig)
        return true;
    if (share)
        ++current->sig->count;
    child.sig = share ? current->sig : copy_signal_handlers(*current->sig);
    return child.sig;
}

bool inherit_address_space(bool share, task_record& child)
{
    if (share) {
        take_reference(*child.mm);
        return true;
    }
    child.min_flt = child.maj_flt = child.nswap = 0;
    child.cmin_flt = child.cmaj_flt = child.cnswap = 0;
    child.mm = copy_address_space();
    return child.mm;
}

// Gives the child all of its contexts or none.
bool inherit_contexts(task_record& child, u32 clone_flags)
{
    if (copy_file_table(clone_flags & CLONE_FILES, child) == 0 &&
        copy_fs_context(clone_flags & CLONE_FS, child) == 0 &&
        inherit_signal_handlers(clone_flags & CLONE_SIGHAND, child) &&
        inherit_address_space(clone_flags & CLONE_VM, child))
        return true;

    exit_sighand(child);
    exit_fs(child);
    exit_files(child);
    return false;
}

// Nothing sleeps from here on. Until now the child was missed by every walk of the task list, such
// as those that look for a free pid and that take a terminal away. And while the parent slept, its
// own parent may have moved it to another group.
void set_going(task_record& child, u32 clone_flags)
{
    child.pid = allocate_pid(clone_flags);
    child.tty = current->tty;
    child.pgrp = current->pgrp;

    // Forking must not win a task more time.
    child.counter = current->counter >>= 1;
    child.swappable = true;
    child.scheduled_from = child.thread.saved_ra;
    ++total_forks;

    // A second pid 0 would be an idle task, which is on no list.
    if (child.pid != 0) {
        link_task(child);
        wake_task(child);
    }
}

long make_child(u32 clone_flags, address_t user_stack, entry_frame& frame, task_record*& made)
{
    task_record* child = copy_own_record();
    if (!child)
        return -ENOMEM;
    semaphore_guard steady_mappings{current->mm->mmap_sem};
    scope_exit free_block{[&] { free_task_block(*child); }};

    if (!user_count_inherit(*child))
        return -EAGAIN;
    if (!claim_task_slot(*child)) {
        user_count_put(*child);
        return -EAGAIN;
    }

    take_module_uses(*child);
    start_afresh(*child, clone_flags);
    if (!inherit_contexts(*child, clone_flags)) {
        drop_module_uses(*child);
        free_task_slot(*child);
        user_count_put(*child);
        return -ENOMEM;
    }

    free_block.dismiss();
    prepare_child_context(*child, user_stack, frame);
    set_going(*child, clone_flags);
    made = child;
    return child->pid;
}

// The child cannot have run yet, so it finds the semaphore. Only SIGKILL ends the wait early, and
// the parent then never returns to the space that it shares. The child has not let it go, and so
// has not exited either: it is told not to hand back a semaphore that is gone.
void await_vfork_release(task_record& child)
{
    counting_sem released{.count = 0};
    current->vfork_done = &released;
    if (sem_down_killable(released) != 0) {
        interrupt_guard masked;
        child.flags &= ~task_flag::vfork_child;
    }
    current->vfork_done = nullptr;
}

} // namespace

long create_task(u32 clone_flags, address_t user_stack, entry_frame& frame)
{
    // Two tasks with one pid would leave a signal to that pid only one of them.
    if ((clone_flags & CLONE_PID) && current->pid != 0)
        return -EPERM;

    task_record* child = nullptr;
    long result = make_child(clone_flags, user_stack, frame, child);
    if (result > 0 && (clone_flags & CLONE_VFORK))
        await_vfork_release(*child);
    return result;
}

void vfork_release()
{
    if (!(current->flags & task_flag::vfork_child))
        return;
    current->flags &= ~task_flag::vfork_child;
    sem_up(*current->birth_parent->vfork_done);
}
