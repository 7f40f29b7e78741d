// The first instructions: just enough to run C++ on the boot task's stack.

#include "assembly.inc"

    .section .entry, "ax"

function image_entry
    mtc0    $zero, CP0_STATUS

    la      $t0, __bss_start
    la      $t1, __bss_end
1:  addiu   $t0, 4
    bne     $t0, $t1, 1b
     sw     $zero, -4($t0)

    la      $gp, boot_task_block
    j       early_boot
     addiu  $sp, $gp, KERNEL_STACK_TOP - ARGUMENT_AREA
end_function image_entry
