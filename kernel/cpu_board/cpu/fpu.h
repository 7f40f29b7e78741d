// The FP unit, for the processors that have one. The VR41xx has none: there, no task owns it.
//
// The unit changes hands lazily: a task's first FP instruction after another task used the unit
// raises coprocessor-unusable, which moves the other's registers to its record and loads this
// one's. Only the owner runs with coprocessor 1 usable.
#pragma once

#include "core/task.h"
#include "instruction.h"

namespace fp_csr_bit {
constexpr u32 causes = 0x3fU << 12;
constexpr u32 unimplemented = 1U << 17;
constexpr u32 flush_to_zero = 1U << 24;
} // namespace fp_csr_bit

// The task whose registers the unit holds.
extern task_record* last_fpu_owner;

// Both need coprocessor 1 usable.
u32 read_fp_csr();
void write_fp_csr(u32 value);

// The implementation register, read from the unit.
u32 read_fp_revision();

// The control word that the current task's FP instructions see.
u32 current_fp_csr();

// For an FP instruction that the current task could not run.
void give_fpu_to_current(entry_frame& frame);

void save_fp_to_task(task_record& task);

// If the task owns the unit, moves its registers to its record and makes it ask for them again.
void take_fpu_from(task_record& task);

// For an operation that the unit refused, from the floating-point exception: carries it out in
// the current task, or sends the signal that it draws.
void simulate_fp(instruction operation);
