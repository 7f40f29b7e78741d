// Moving registers in and out of the FP unit.

#include "fpu.h"

#include "core/printk.h"
#include "core/signal.h"
#include "cpu_board/thread.h"
#include "faults.h"
#include "lib/string.h"
#include "processor.h"

#include <algorithm>
#include <utility>

#define HARD_FLOAT(instructions) ".set push\n.set hardfloat\n" instructions "\n.set pop\n"

// A register's number is part of the instruction, so there is a stub for each, of this size.
constexpr size_t STUB_SIZE = 8;
#define STUB_TABLE(name, move)                                                                     \
    ".pushsection .text\n.set noreorder\n" name ":\n.set .Lnumber, 0\n.rept 32\n"                  \
    "jr $31\n.word " move " | .Lnumber << 11\n.set .Lnumber, .Lnumber + 1\n.endr\n.popsection"

asm(HARD_FLOAT(STUB_TABLE("fp_read_stubs", "0x44020000")));  // mfc1 $2
asm(HARD_FLOAT(STUB_TABLE("fp_write_stubs", "0x44840000"))); // mtc1 $4
extern "C" char fp_read_stubs[], fp_write_stubs[];

task_record* last_fpu_owner;

namespace {

u32 read_fp_register(unsigned number)
{
    return pointer_to<u32()>(address_of(fp_read_stubs) + number * STUB_SIZE)();
}

void write_fp_register(unsigned number, u32 value)
{
    pointer_to<void(u32)>(address_of(fp_write_stubs) + number * STUB_SIZE)(value);
}

void enable_fpu()
{
    interrupt_guard masked;
    write_status(read_status() | status_bit::coprocessor1);
    cp0_hazard();
}

} // namespace

u32 read_fp_csr()
{
    u32 value;
    asm volatile(HARD_FLOAT("cfc1 %0, $31") : "=r"(value));
    return value;
}

void write_fp_csr(u32 value)
{
    asm volatile(HARD_FLOAT("ctc1 %0, $31") : : "r"(value));
}

u32 read_fp_revision()
{
    enable_fpu();
    u32 value;
    asm volatile(HARD_FLOAT("cfc1 %0, $0") : "=r"(value));
    return value;
}

u32 current_fp_csr()
{
    return last_fpu_owner == current ? read_fp_csr() : current->thread.fp_csr;
}

void give_fpu_to_current(entry_frame& frame)
{
    if (last_fpu_owner)
        take_fpu_from(*last_fpu_owner);

    task_cpu_state& state = current->thread;
    if (!std::exchange(current->used_math, true)) {
        std::ranges::fill(state.fp_regs, 0);
        state.fp_csr = 0;
    }
    enable_fpu();
    for (unsigned number = 0; u32 saved : state.fp_regs)
        write_fp_register(number++, saved);
    // A cause that is also enabled would raise the exception here, in the kernel.
    write_fp_csr(state.fp_csr & ~fp_csr_bit::causes);
    frame.status |= status_bit::coprocessor1;
    last_fpu_owner = current;
}

void save_fp_to_task(task_record& task)
{
    enable_fpu();
    task.thread.fp_csr = read_fp_csr();
    for (unsigned number = 0; u32& saved : task.thread.fp_regs)
        saved = read_fp_register(number++);
}

void take_fpu_from(task_record& task)
{
    if (last_fpu_owner != &task)
        return;
    save_fp_to_task(task);
    user_frame(task).status &= ~status_bit::coprocessor1;
    last_fpu_owner = nullptr;
}

// A program that exec starts begins with no FP state of the one before.
void release_fpu()
{
    user_frame(*current).status &= ~status_bit::coprocessor1;
    current->used_math = false;
    if (last_fpu_owner != current)
        return;
    enable_fpu();
    read_fp_csr(); // waits for the operations in flight
    last_fpu_owner = nullptr;
}

bool copy_fp_state_for_core(const entry_frame& frame, u32 (&words)[FP_STATE_WORDS])
{
    if (!(frame.status & status_bit::coprocessor1))
        return false;

    if (last_fpu_owner == current)
        save_fp_to_task(*current);
    const task_cpu_state& state = current->thread;
    memcpy(words, state.fp_regs, sizeof state.fp_regs);
    words[FP_STATE_WORDS - 2] = state.fp_csr;
    words[FP_STATE_WORDS - 1] = state.fp_spare;
    return true;
}

void simulate_fp(instruction operation)
{
    u32 csr = read_fp_csr();
    switch (emulate_fp_operation(operation, {.read = read_fp_register, .write = write_fp_register},
                                 csr)) {
    case fp_emulation::done:
        write_fp_csr(csr);
        return;
    case fp_emulation::stopped:
        // The enabled cause stays out of the unit, which would raise the exception here.
        force_sig(SIGFPE, *current);
        return;
    case fp_emulation::unknown:
        if (fp_line_allowed())
            printk("FP support: unknown fp op %08x, sending SIGILL\n", operation.word);
        force_sig(SIGILL, *current);
        return;
    }
}
