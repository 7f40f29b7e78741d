// Copying and filling memory that may not be there. Every access has an exception-table entry, so
// the loops test nothing and a fault costs only the call that meets it.

#include "assembly.inc"

#define GROUP       16 // loaded together, then stored
#define COPY_BLOCK  128
#define FILL_BLOCK  64

.macro guarded fixup, instruction:vararg
.Lguarded\@:
    \instruction
    .pushsection __ex_table, "a"
    .word   .Lguarded\@, \fixup
    .popsection
.endm

// Assembles a statement for .Loffset = 0, step, 2 * step... below `size`.
.macro for_each_offset size, step, statement:vararg
    .set    .Loffset, 0
    .rept   (\size) / (\step)
    \statement
    .set    .Loffset, .Loffset + \step
    .endr
.endm

// The copy keeps the destination in $a0, the source in $a1 and the source's end in $t8. It aligns
// the source, so that no group straddles a page and all before a faulting load has been stored.

.macro store_aligned register, offset
    guarded .Lstore_fault, sw \register, \offset($a0)
.endm

.macro store_unaligned register, offset
    guarded .Lstore_fault, swr \register, \offset($a0)
    guarded .Lstore_fault, swl \register, \offset + 3($a0)
.endm

.macro copy_group store, offset
    guarded .Lload_fault, lw $t0, \offset + 0($a1)
    guarded .Lload_fault, lw $t1, \offset + 4($a1)
    guarded .Lload_fault, lw $t2, \offset + 8($a1)
    guarded .Lload_fault, lw $t3, \offset + 12($a1)
    \store  $t0, (\offset+0)
    \store  $t1, (\offset+4)
    \store  $t2, (\offset+8)
    \store  $t3, (\offset+12)
.endm

// Copies in steps of `step` bytes until the source reaches $t7.
.macro copy_run step, store
    beq     $a1, $t7, 2f
     nop
1:
    .if     \step == 1
    guarded .Lload_fault, lbu $t0, 0($a1)
    guarded .Lstore_fault, sb $t0, 0($a0)
    .elseif \step == 4
    guarded .Lload_fault, lw $t0, 0($a1)
    \store  $t0, 0
    .elseif \step == GROUP
    copy_group \store, 0
    .else
    .irp    group, 0, 1, 2, 3, 4, 5, 6, 7
    copy_group \store, (\group*GROUP)
    .endr
    .endif
    addiu   $a1, \step
    bne     $a1, $t7, 1b
     addiu  $a0, \step
2:
.endm

// Sets $t7 to the next multiple of `size` from `position`.
.macro stop_at_boundary position, size
    addiu   $t7, \position, \size - 1
    andi    $t0, $t7, \size - 1
    subu    $t7, $t0
.endm

// Sets $t7 to where fewer than `step` bytes are left before $t8.
.macro stop_at_last_step position, step
    subu    $t0, $t8, \position
    andi    $t0, \step - 1
    subu    $t7, $t8, $t0
.endm

// With a word-aligned source.
.macro copy_words store
    sltiu   $t0, $a2, 2 * GROUP
    bnez    $t0, 3f
     nop
    stop_at_boundary $a1, GROUP
    copy_run 4, \store
    stop_at_last_step $a1, COPY_BLOCK
    copy_run COPY_BLOCK, \store
    stop_at_last_step $a1, GROUP
    copy_run GROUP, \store
3:  stop_at_last_step $a1, 4
    copy_run 4, \store
.endm

    .text

function __copy_user
    sltiu   $t0, $a2, 4
    bnez    $t0, .Lcopy_tail
     addu   $t8, $a1, $a2
    stop_at_boundary $a1, 4
    copy_run 1
    andi    $t0, $a0, 3
    bnez    $t0, .Lcopy_unaligned
     nop
    copy_words store_aligned
.Lcopy_tail:
    move    $t7, $t8
    copy_run 1
    jr      $ra
     move   $v0, $zero

.Lcopy_unaligned:
    copy_words store_unaligned
    b       .Lcopy_tail
     nop

.Lstore_fault:
    jr      $ra
     subu   $v0, $t8, $a1

    // A copy in clears what it could not fill, so that no old kernel data passes for the user's.
.Lload_fault:
    lw      $t0, TASK_USER_FAULT_ADDRESS($gp)
    beqz    $a3, .Lstore_fault
     subu   $a2, $a3, $t0
    subu    $t0, $a1
    addu    $a0, $t0
    move    $v1, $ra
    jal     __bzero
     move   $a1, $zero
    jr      $v1
     move   $v0, $a2
end_function __copy_user

// Stores in steps of `step` bytes until the destination reaches $t7.
.macro fill_run step
    beq     $a0, $t7, 2f
     nop
1:
    .if     \step == 1
    guarded .Lfill_fault, sb $a1, 0($a0)
    .else
    for_each_offset \step, 4, guarded .Lfill_fault, sw $a1, .Loffset($a0)
    .endif
    addiu   $a0, \step
    bne     $a0, $t7, 1b
     nop
2:
.endm

// Leaves $a2 and $v1 alone, for the caller above.
function __bzero
    sltiu   $t0, $a2, 4
    bnez    $t0, .Lfill_tail
     addu   $t8, $a0, $a2
    stop_at_boundary $a0, 4
    fill_run 1
    stop_at_last_step $a0, FILL_BLOCK
    fill_run FILL_BLOCK
    stop_at_last_step $a0, 4
    fill_run 4
.Lfill_tail:
    move    $t7, $t8
    fill_run 1
    jr      $ra
     move   $v0, $zero

.Lfill_fault:
    lw      $t0, TASK_USER_FAULT_ADDRESS($gp)
    jr      $ra
     subu   $v0, $t8, $t0
end_function __bzero

// The general registers between the frame in $a1 and the signal context in $a0, where each has 64
// bits. .Loffset counts from register 1. Both return whether they got through.

.macro store_wide register, offset
    guarded .Lcontext_fault, sw \register, \offset($a0)
    guarded .Lcontext_fault, sw $zero, \offset + 4($a0)
.endm

.macro store_context_register
    lw      $t0, FRAME_REGS + 4 + .Loffset($a1)
    store_wide $t0, (CONTEXT_REGS+8+2*.Loffset)
.endm

.macro load_context_register
    guarded .Lcontext_fault, lw $t0, CONTEXT_REGS + 8 + 2 * .Loffset($a0)
    sw      $t0, FRAME_REGS + 4 + .Loffset($a1)
.endm

// Also clears the slots of the even FP registers.
function store_context_registers
    store_wide $zero, CONTEXT_REGS
    for_each_offset (31*4), 4, store_context_register
    for_each_offset (32*8), 16, store_wide $zero, (CONTEXT_FP_REGS+.Loffset)
    jr      $ra
     li     $v0, 1
end_function store_context_registers

function load_context_registers
    for_each_offset (31*4), 4, load_context_register
    jr      $ra
     li     $v0, 1

.Lcontext_fault:
    jr      $ra
     move   $v0, $zero
end_function load_context_registers

// Copies $a2 words from the user's $a0, on a word, to $a1, on a word, and adds them with an
// end-around carry to the sum at $a3. Returns whether it got through; at a fault the sum stays as
// it was. The first pass enters the block part way, so that each pass after it is a whole block.

#define SUM_BLOCK_WORDS 32

.macro copy_and_sum_word
    guarded .Lsum_fault, lw $t0, .Loffset($a0)
    sw      $t0, .Loffset($a1)
    addu    $v0, $t0
    sltu    $t1, $v0, $t0
    addu    $v0, $t1
.endm

function __csum_copy_user_words
    beqz    $a2, 2f
     lw     $v0, 0($a3)
    sll     $t8, $a2, 2
    addu    $t8, $a0
    subu    $t2, $zero, $a2
    andi    $t2, SUM_BLOCK_WORDS - 1 // the words of the first pass that are left out
    sll     $t3, $t2, 2
    subu    $a0, $t3
    sll     $t4, $t2, 4
    addu    $t4, $t3 // times the 20 bytes of code for each word
    la      $t5, 1f
    addu    $t5, $t4
    jr      $t5
     subu   $a1, $t3
1:  for_each_offset (SUM_BLOCK_WORDS*4), 4, copy_and_sum_word
    addiu   $a0, SUM_BLOCK_WORDS * 4
    bne     $a0, $t8, 1b
     addiu  $a1, SUM_BLOCK_WORDS * 4
    sw      $v0, 0($a3)
2:  jr      $ra
     li     $v0, 1

.Lsum_fault:
    jr      $ra
     move   $v0, $zero
end_function __csum_copy_user_words
