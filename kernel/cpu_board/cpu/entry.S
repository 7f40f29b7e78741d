// Into the kernel and out again. Every exception saves the interrupted registers in an
// `entry_frame` on the current task's kernel stack, calls C++, and leaves through
// `exception_return`. Only a system call that has nothing else to do takes a shorter way.
//
// The kernel runs with the coprocessor-0 bit of Status set and programs with it clear, and that
// alone tells an entry whether it is already on the kernel stack.

#include "assembly.inc"

#define SLOT(number) (FRAME_REGS + 4 * (number))
#define RESTART_SLOT SLOT(0)     // the error number of a failed system call
#define ORIGINAL_A3_SLOT SLOT(26)
#define SP_SLOT SLOT(29)
#define RA_SLOT SLOT(31)

// The registers by what a system call does with them: it saves the first group, leaves the second
// to the calling convention, and returns zeros in the third.
#define CALL_REGISTERS      2, 3, 4, 5, 6, 7, 25, 28
#define PRESERVED_REGISTERS 16, 17, 18, 19, 20, 21, 22, 23, 30
#define SCRATCH_REGISTERS   1, 8, 9, 10, 11, 12, 13, 14, 15, 24

.macro for_slots operation, numbers:vararg
    .irp    number, \numbers
    \operation $\number, SLOT(\number)($sp)
    .endr
.endm

// Makes room for a frame and points $sp at it. Leaves Status in $k0.
.macro open_frame
    mfc0    $k0, CP0_STATUS
    sll     $k1, $k0, 3 // the coprocessor-0 bit becomes the sign
    bltz    $k1, 1f
     move   $k1, $sp
    load_word $k1, kernel_stack_top
1:  sw      $sp, SP_SLOT - FRAME_SIZE($k1)
    addiu   $sp, $k1, -FRAME_SIZE
    sw      $ra, RA_SLOT($sp)
.endm

// Saves what every entry saves, of the call registers those given, and sets `current`. Leaves in
// $t0 a Status for running the kernel, with the enable bit given.
.macro save_call_state epc_advance, enable_bit, registers:vararg
    for_slots sw, \registers
    sw      $zero, RESTART_SLOT($sp)
    sw      $k0, FRAME_STATUS($sp)
    mfc0    $t0, CP0_CAUSE
    mfc0    $t1, CP0_EPC
    sw      $t0, FRAME_CAUSE($sp)
    .if     \epc_advance
    addiu   $t1, \epc_advance
    .endif
    sw      $t1, FRAME_EPC($sp)

    li      $gp, -TASK_BLOCK_SIZE
    and     $gp, $sp

    lui     $t0, STATUS_COPROCESSOR0 >> 16
    or      $t0, $k0
    ori     $t0, STATUS_STATE
    xori    $t0, STATUS_STATE & ~\enable_bit
.endm

// Masks interrupts. Leaves Status in $t0, and in $t1 whether a bottom half is due.
.macro mask_and_test_bottom_halves
    mfc0    $t0, CP0_STATUS
    ori     $t0, STATUS_INTERRUPTS_ON
    xori    $t0, STATUS_INTERRUPTS_ON
    mtc0    $t0, CP0_STATUS
    lui     $t1, %hi(bh_active)
    lui     $t2, %hi(bh_mask)
    lw      $t1, %lo(bh_active)($t1)
    lw      $t2, %lo(bh_mask)($t2)
    and     $t1, $t2
.endm

// Adds to $t1 whether the task has to give way or to take a signal.
.macro test_task_work
    lw      $t2, TASK_NEED_RESCHED($gp)
    lw      $t3, TASK_SIGPENDING($gp)
    or      $t1, $t2
    or      $t1, $t3
.endm

// With Status in $t0 and interrupts masked, through two other scratch registers. The saved Status
// has the exception level set, which keeps interrupts out until the `eret`.
.macro restore_call_state status, epc, registers:vararg
    lw      \status, FRAME_STATUS($sp)
    lw      \epc, FRAME_EPC($sp)
    restore_status \status, $t0
    mtc0    \epc, CP0_EPC
    for_slots lw, \registers
.endm

    .text

// Fills an opened frame, and returns with interrupts as the enable bit in $k1 says.
function save_registers
    for_slots sw, SCRATCH_REGISTERS, PRESERVED_REGISTERS
    mfhi    $t0
    mflo    $t1
    mfc0    $t2, CP0_BADVADDR
    sw      $t0, FRAME_HI($sp)
    sw      $t1, FRAME_LO($sp)
    sw      $t2, FRAME_BADVADDR($sp)
    sw      $zero, SLOT(26)($sp)
    sw      $zero, SLOT(27)($sp)
    save_call_state 0, 0, CALL_REGISTERS
    or      $t0, $k1
    jr      $ra
     mtc0   $t0, CP0_STATUS
end_function save_registers

.macro call_and_return handler
    jal     \handler
     move   $a0, $sp
    b       exception_return
     nop
.endm

// Calls `handler(frame, argument)` with interrupts on, off or unchanged.
.macro exception_stub name, handler, interrupts, argument
function \name
    open_frame
    jal     save_registers
    .ifc    \interrupts, unchanged
     andi   $k1, $k0, STATUS_INTERRUPTS_ON
    .endif
    .ifc    \interrupts, on
     li     $k1, STATUS_INTERRUPTS_ON
    .endif
    .ifc    \interrupts, off
     li     $k1, 0
    .endif
    .ifnb   \argument
    li      $a1, \argument
    .endif
    call_and_return \handler
end_function \name
.endm

exception_stub interrupt_entry,            board_irq_dispatch,          off
exception_stub read_fault_entry,           page_fault_handler,          on, 0
exception_stub write_fault_entry,          page_fault_handler,          on, 1
exception_stub address_error_entry,        unaligned_emulate,           unchanged
exception_stub fetch_bus_error_entry,      handle_fetch_bus_error,      off
exception_stub data_bus_error_entry,       handle_data_bus_error,       off
exception_stub breakpoint_entry,           handle_breakpoint,           on
exception_stub reserved_instruction_entry, handle_reserved_instruction, on
exception_stub coprocessor_unusable_entry, handle_coprocessor_unusable, on
exception_stub overflow_entry,             handle_overflow,             on
exception_stub floating_point_entry,       handle_floating_point,       on
exception_stub watch_entry,                handle_watch,                on
exception_stub reserved_entry,             handle_reserved,             on

// Leaves the kernel through the frame in $a0, dropping whatever lies below it on the stack.
function resume_frame
    move    $sp, $a0
end_function resume_frame

// The same, for the frame at $sp. A new task starts here.
function exception_return
    mask_and_test_bottom_halves
    beqz    $t1, 1f
     move   $a0, $sp
    jal     run_due_bottom_halves
     nop

1:  lw      $t1, FRAME_STATUS($sp)
    andi    $t1, STATUS_USER_MODE
    beqz    $t1, 2f
     lw     $t1, RESTART_SLOT($sp)
    test_task_work
    beqz    $t1, 2f
     move   $a0, $sp
    jal     prepare_user_return
     nop

2:  mfc0    $t0, CP0_STATUS
    restore_call_state $t1, $t2, CALL_REGISTERS, 31
    lw      $t0, FRAME_HI($sp)
    lw      $t1, FRAME_LO($sp)
    mthi    $t0
    mtlo    $t1
    for_slots lw, SCRATCH_REGISTERS, PRESERVED_REGISTERS, 29
    mips3   eret
end_function exception_return

// The number and the fourth argument reach the frame only on the way to C++, which may read them;
// on the short way they stay in their registers, and the result takes their place.
function syscall_entry
    open_frame
    save_call_state 4, STATUS_INTERRUPTS_ON, 3, 4, 5, 6, 25, 28
    mtc0    $t0, CP0_STATUS

    addiu   $t0, $v0, -FIRST_SYSCALL
    sltiu   $t1, $t0, SYSCALL_COUNT
    beqz    $t1, .Lcall_with_frame
     sll    $t0, SYSCALL_ROW_SHIFT
    lui     $t1, %hi(sys_call_table)
    addu    $t0, $t1
    lw      $t1, TASK_FLAGS($gp)
    lbu     $t2, %lo(sys_call_table + SYSCALL_NEEDS_FRAME)($t0)
    andi    $t1, TASK_TRACING_SYSCALLS
    or      $t1, $t2
    bnez    $t1, .Lcall_with_frame
     lw     $t0, %lo(sys_call_table + SYSCALL_HANDLER)($t0)
    jalr    $t0
     sw     $a3, ORIGINAL_A3_SLOT($sp)

    // The result stays in $v0 and $a3; the frame gets them only if somebody else will read it.
    sltiu   $t0, $v0, -MAX_ERRNO
    beqz    $t0, .Lfailed
     move   $a3, $zero
.Lhave_result:
    mask_and_test_bottom_halves
    test_task_work
    bnez    $t1, .Lreturn_with_frame
     mthi   $zero // the frame's copy is cleared on the way there

    // The tests above leave $t1 to $t3 zero, which spares clearing them.
    restore_call_state $t4, $t5, 3, 4, 5, 6, 25, 28, 31
    .irp    number, 1, 8, 12, 13, 14, 15, 24
    move    $\number, $zero
    .endr
    mtlo    $zero
    lw      $sp, SP_SLOT($sp)
    mips3   eret

.Lfailed:
    negu    $v0, $v0
    li      $a3, 1
    sltiu   $t0, $v0, ERESTARTSYS
    bnez    $t0, .Lhave_result
     sw     $v0, RESTART_SLOT($sp)

.Lreturn_with_frame:
    sw      $v0, SLOT(2)($sp)
    sw      $a3, SLOT(7)($sp)
    lui     $ra, %hi(exception_return)
    b       complete_frame
     addiu  $ra, %lo(exception_return)

.Lcall_with_frame:
    sw      $v0, SLOT(2)($sp)
    sw      $a3, SLOT(7)($sp)
    jal     complete_frame
     sw     $a3, ORIGINAL_A3_SLOT($sp)
    call_and_return dispatch_system_call
end_function syscall_entry

// Fills the slots that a system call's entry passed over, before anybody else can look at them.
function complete_frame
    for_slots sw, PRESERVED_REGISTERS
    .irp    number, SCRATCH_REGISTERS, 27
    sw      $zero, SLOT(\number)($sp)
    .endr
    sw      $zero, FRAME_HI($sp)
    sw      $zero, FRAME_LO($sp)
    jr      $ra
     sw     $zero, FRAME_BADVADDR($sp)
end_function complete_frame
