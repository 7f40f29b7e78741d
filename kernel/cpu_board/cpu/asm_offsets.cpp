// Everything that assembly needs to know of the C++ records and constants. This file is only
// compiled to text, from which the build takes the "->" lines.

#include "abi/errno.h"
#include "abi/signal_frame.h"
#include "abi/syscall_numbers.h"
#include "cpu_board/page_table.h"
#include "cpu_board/thread.h"
#include "processor.h"
#include "syscall_table.h"

// Each use of DEFINE leaves one line such as "->NAME 16" in the compiler's text, so the assembly
// sources get the same layouts and constants as the C++ code. The "i" constraint accepts only
// values known at compile time, and the leading newline puts the arrow at the start of a line. An
// arrow line is no valid instruction, so the text cannot be assembled.
#define DEFINE(name, value) asm volatile("\n->" #name " %0" : : "i"(value))

// Exists because an asm statement with operands must stand inside a function.
void define_offsets()
{
    DEFINE(FRAME_REGS, offsetof(entry_frame, regs));
    DEFINE(FRAME_LO, offsetof(entry_frame, lo));
    DEFINE(FRAME_HI, offsetof(entry_frame, hi));
    DEFINE(FRAME_EPC, offsetof(entry_frame, epc));
    DEFINE(FRAME_BADVADDR, offsetof(entry_frame, badvaddr));
    DEFINE(FRAME_STATUS, offsetof(entry_frame, status));
    DEFINE(FRAME_CAUSE, offsetof(entry_frame, cause));
    // The size includes any padding at the end, so space reserved by assembly matches the C++
    // record.
    DEFINE(FRAME_SIZE, sizeof(entry_frame));

    DEFINE(CONTEXT_REGS, offsetof(user_signal_context, regs));
    DEFINE(CONTEXT_FP_REGS, offsetof(user_signal_context, fp_regs));

    DEFINE(TASK_FLAGS, offsetof(task_record, flags));
    DEFINE(TASK_SIGPENDING, offsetof(task_record, sigpending));
    DEFINE(TASK_NEED_RESCHED, offsetof(task_record, need_resched));
    // Offsets into the nested `thread` count from the start of the task record, so one task
    // pointer reaches them all.
    DEFINE(TASK_SAVED_S, offsetof(task_record, thread.saved_s));
    DEFINE(TASK_SAVED_SP, offsetof(task_record, thread.saved_sp));
    DEFINE(TASK_SAVED_FP, offsetof(task_record, thread.saved_fp));
    DEFINE(TASK_SAVED_RA, offsetof(task_record, thread.saved_ra));
    DEFINE(TASK_SAVED_STATUS, offsetof(task_record, thread.saved_status));
    DEFINE(TASK_USER_FAULT_ADDRESS, offsetof(task_record, thread.user_fault_address));
    DEFINE(TASK_PAGE_DIR, offsetof(task_record, thread.page_dir));
    // A flag's value, not an offset. It belongs to the word at TASK_FLAGS.
    DEFINE(TASK_TRACING_SYSCALLS, task_flag::tracing_syscalls);
    DEFINE(TASK_BLOCK_SIZE, TASK_BLOCK_SIZE);
    DEFINE(KERNEL_STACK_TOP, KERNEL_STACK_TOP);

    DEFINE(STATUS_INTERRUPTS_ON, status_bit::interrupts_on);
    DEFINE(STATUS_USER_MODE, status_bit::user_mode);
    DEFINE(STATUS_INTERRUPT_MASK, status_bit::interrupt_mask);
    DEFINE(STATUS_COPROCESSOR0, status_bit::coprocessor0);
    // On MIPS, clearing all of these bits together gives kernel mode with interrupts off and no
    // exception level.
    DEFINE(STATUS_STATE, status_bit::interrupts_on | status_bit::exception_level |
                             status_bit::error_level | status_bit::mode);

    DEFINE(CAUSE_CODE, cause_bit::code);
    DEFINE(CODE_INSTRUCTION_COHERENCY, exception_code::instruction_coherency);
    DEFINE(CODE_DATA_COHERENCY, exception_code::data_coherency);
    // The MIPS cache instruction encodes its operation in the instruction itself, so assembly
    // needs these as constants.
    DEFINE(CACHE_STORE_TAG_D, cache_op::index_store_tag_d);
    DEFINE(CACHE_HIT_FLUSH_SD, cache_op::hit_flush_sd);

    DEFINE(PAGE_PRESENT, page_bit::present);
    DEFINE(PAGE_READ, page_bit::read);
    DEFINE(PAGE_WRITE, page_bit::write);
    DEFINE(PAGE_WAS_READ, page_bit::accessed | page_bit::valid);
    // Contains every bit of PAGE_WAS_READ, so a page marked as written also counts as read.
    DEFINE(PAGE_WAS_WRITTEN,
           page_bit::accessed | page_bit::valid | page_bit::modified | page_bit::dirty);
    DEFINE(ENTRY_LO_SHIFT, page_entry::entry_lo_shift);
    DEFINE(PAGE_SHIFT, PAGE_SHIFT);
    // Counting trailing zeros gives the logarithm only for a power of two: a span of 0x400000
    // yields 22.
    DEFINE(SLOT_SHIFT, __builtin_ctzl(SLOT_SPAN));

    DEFINE(FIRST_SYSCALL, FIRST_SYSCALL);
    DEFINE(SYSCALL_COUNT, SYSCALL_COUNT);
    // The row size must be a power of two. Rows of 8 bytes give a shift of 3, but rows of 12 would
    // give 2, and indexes would then land inside the wrong rows.
    DEFINE(SYSCALL_ROW_SHIFT, __builtin_ctz(sizeof(syscall_row)));
    DEFINE(SYSCALL_HANDLER, offsetof(syscall_row, handler));
    DEFINE(SYSCALL_NEEDS_FRAME, offsetof(syscall_row, needs_frame));
    DEFINE(SYS_CLONE, SYS_clone);
    DEFINE(SYS_EXIT, SYS_exit);
    DEFINE(MAX_ERRNO, MAX_ERRNO);
    DEFINE(ERESTARTSYS, ERESTARTSYS);
}
