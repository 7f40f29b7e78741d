// Changing stacks: the task switch, and the system calls that the kernel makes itself.

#include "assembly.inc"

.macro for_kept_registers operation, task
    .irp    number, 16, 17, 18, 19, 20, 21, 22, 23
    \operation $\number, TASK_SAVED_S + 4 * (\number - 16)(\task)
    .endr
    \operation $sp, TASK_SAVED_SP(\task)
    \operation $fp, TASK_SAVED_FP(\task)
    \operation $ra, TASK_SAVED_RA(\task)
.endm

    .text

// task_record* switch_to_task(task_record& previous, task_record& next), with interrupts masked.
function switch_to_task
    mfc0    $t0, CP0_STATUS
    sw      $t0, TASK_SAVED_STATUS($a0)
    for_kept_registers sw, $a0

    move    $gp, $a1
    addiu   $t1, $gp, KERNEL_STACK_TOP
    lui     $t2, %hi(kernel_stack_top)
    sw      $t1, %lo(kernel_stack_top)($t2)

    for_kept_registers lw, $gp
    lw      $t1, TASK_SAVED_STATUS($gp)
    restore_status $t1, $t0
    jr      $ra
     move   $v0, $a0
end_function switch_to_task

function kernel_system_call
    move    $v0, $a0
    move    $a0, $a1
    move    $a1, $a2
    move    $a2, $a3
    syscall
.Lreturn_result:
    bnezl   $a3, 1f
     negu   $v0, $v0
1:  jr      $ra
     nop
end_function kernel_system_call

// int clone_and_call(u32 flags, int (*routine)(void*), void* argument). The child comes back from
// the call on an empty stack, with nothing but its registers.
function clone_and_call
    move    $t9, $a1
    move    $a1, $sp
    li      $v0, SYS_CLONE
    syscall
    beq     $a1, $sp, .Lreturn_result
     move   $a0, $a2

    jalr    $t9
     addiu  $sp, -ARGUMENT_AREA
    move    $a0, $v0
    li      $v0, SYS_EXIT
    syscall
end_function clone_and_call
