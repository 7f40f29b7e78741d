// Making, switching and starting tasks, and the system calls that do so through the frame.

#include "cpu_board/thread.h"

#include "core/boot.h"
#include "core/bottom_half.h"
#include "core/process.h"
#include "core/scheduler.h"
#include "cpu_board/syscalls.h"
#include "fpu.h"
#include "memory/address_space.h"
#include "processor.h"
#include "vfs/exec.h"
#include "vfs/path.h"

extern "C" {
int clone_and_call(u32 flags, int (*routine)(void*), void* argument);
void exception_return();
}

int kernel_thread(int (*routine)(void* argument), void* argument, u32 clone_flags)
{
    // CLONE_VM is added whatever the caller passes, so a kernel thread shares its creator's
    // address space.
    return clone_and_call(clone_flags | CLONE_VM, routine, argument);
}

void prepare_child_context(task_record& child, address_t user_stack, entry_frame& frame)
{
    // While current owns the unit, the registers themselves hold its newest values, so they are
    // saved straight into the child's record.
    if (last_fpu_owner == current)
        save_fp_to_task(child);

    entry_frame& childs = user_frame(child);
    childs = frame;
    // The child leaves through this copy of the frame: v0 is its result of 0, and a clear a3 marks
    // the call as successful.
    childs.regs[reg::v0] = 0;
    childs.regs[reg::a3] = false;
    // With the unit disabled, the child's first FP instruction traps, and
    // handle_coprocessor_unusable then hands it over.
    childs.status &= ~OPTIONAL_COPROCESSORS;

    // Other personalities tell the child from the parent by a second result.
    if (current->personality != 0) {
        childs.regs[reg::v1] = 1;
        frame.regs[reg::v1] = 0;
    }

    task_cpu_state& state = child.thread;
    if (frame.from_user()) {
        childs.regs[reg::sp] = user_stack;
        state.segment = address_segment::user;
    } else {
        // A kernel thread cannot go on using its creator's stack, so it starts at the top of its
        // own, with gp on its own record.
        childs.regs[reg::gp] = address_of(&child);
        childs.regs[reg::sp] = address_of(&child) + KERNEL_STACK_TOP;
        state.segment = address_segment::kernel;
    }

    // The first switch to the child loads these, so it "returns" into exception_return with sp at
    // the copied frame.
    state.saved_sp = address_of(&childs);
    state.saved_ra = address_of(exception_return);
    state.saved_status = read_status() & ~OPTIONAL_COPROCESSORS;
    state.page_dir = address_of(child.mm->page_dir);
    // Zero means no identifier yet. It never matches the current version, so the first load
    // assigns one; a shared space keeps what it has.
    if (child.mm != current->mm)
        child.mm->context = 0;
}

void set_user_entry(entry_frame& frame, address_t entry, address_t stack)
{
    frame.status &= ~(status_bit::coprocessor0 | status_bit::mode);
    frame.status |= status_bit::user_mode | status_bit::interrupts_on;
    frame.epc = entry;
    frame.regs[reg::sp] = stack;
    current->thread.segment = address_segment::user;
}

long sys_fork(entry_frame& frame)
{
    return sys_clone(frame, SIGCHLD, 0);
}

long sys_clone(entry_frame& frame, u32 flags, address_t stack)
{
    // A zero stack means the caller's own stack pointer, which is what sys_fork relies on.
    return create_task(flags, stack ? stack : frame.regs[reg::sp], frame);
}

long sys_execve(entry_frame& frame, user_ptr<const char> path, user_string_array arguments,
                user_string_array environment)
{
    error_or<name_page> name = getname(path);
    if (!name)
        return name.error();
    return do_execve(name.value().text(), arguments, environment, frame);
}

long sys_idle()
{
    if (current->pid != 0)
        return -EPERM;

    current->priority = 0;
    current->counter = 0;
    // The page-table cache is trimmed on entry and after a pass that ended with a reschedule
    // pending, not on each turn of an unbroken idle period.
    for (bool idle_period = false;; schedule()) {
        if (!idle_period)
            trim_pagetable_cache();
        // Waiting with a reschedule already pending would delay it until the next interrupt.
        if (cpu_has_wait && !current->need_resched)
            asm volatile(MIPS3("wait") : : : "memory");
        task_queue_run(tq_scheduler);
        idle_period = !current->need_resched;
    }
}
