// The processor's side of tasks: making, switching and starting them.
#pragma once

#include "core/task.h"
#include "cpu_board/entry_frame.h"

// The kernel stack grows down from here, towards the task record.
constexpr size_t KERNEL_STACK_TOP = TASK_BLOCK_SIZE - 32;

// The registers with which a task that runs a program last entered the kernel.
inline entry_frame& user_frame(const task_record& task)
{
    return pointer_to<entry_frame>(address_of(&task) + KERNEL_STACK_TOP)[-1];
}

// Runs `next`, whose address-space identifier is loaded already. Returns when the caller runs
// again, with the task that ran before it. Interrupts are masked.
extern "C" task_record* switch_to_task(task_record& previous, task_record& next);

// Returns the new task's pid or a negative error. It shares the caller's address space.
int kernel_thread(int (*routine)(void* argument), void* argument, u32 clone_flags);

// Makes the child return 0 from the call that `frame` belongs to. Its `mm` must be in place.
void prepare_child_context(task_record& child, address_t user_stack, entry_frame& frame);

// Makes the return through `frame` start a program.
void set_user_entry(entry_frame& frame, address_t entry, address_t stack);

// Makes a system call from a kernel thread, for the calls that need a frame of their own: execve
// and clone. Returns the result or a negative error.
extern "C" long kernel_system_call(int number, address_t a = 0, address_t b = 0, address_t c = 0);

// For exit and exec.
void release_fpu();

// Copies the FP registers and their two control words, if the task could use them.
constexpr size_t FP_STATE_WORDS = 34;
bool copy_fp_state_for_core(const entry_frame& frame, u32 (&words)[FP_STATE_WORDS]);
