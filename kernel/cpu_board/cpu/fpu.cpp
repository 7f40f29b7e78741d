// Moving registers in and out of the FP unit.

#include "fpu.h"

#include "core/printk.h"
#include "core/signal.h"
#include "cpu_board/thread.h"
#include "lib/string.h"
#include "processor.h"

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

void release_fpu()
{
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

    const task_cpu_state& state = current->thread;
    memcpy(words, state.fp_regs, sizeof state.fp_regs);
    words[FP_STATE_WORDS - 2] = state.fp_csr;
    words[FP_STATE_WORDS - 1] = state.fp_spare;
    return true;
}

void simulate_fp(instruction operation)
{
    if (emulate_fp_operation(operation, {.read = read_fp_register, .write = write_fp_register}))
        return;
    printk("FP support: unknown fp op %08x, sending SIGILL\n", operation.word);
    force_sig(SIGILL, *current);
}
