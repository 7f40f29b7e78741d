// The code that runs with nothing saved, on $k0 and $k1 alone: the templates that `trap_setup`
// copies to the exception vectors, and the handlers that mend a TLB entry from the page tables.

#include "assembly.inc"

#define ENTRY_OFFSET_SHIFT (PAGE_SHIFT - 2)
#define ENTRY_OFFSET_MASK  0xffc
#define PAIR_OFFSET_MASK   0xff8

// Leaves the page table of the faulting address in $k1.
.macro find_page_table
    load_word $k1, kernel_stack_top
    mfc0    $k0, CP0_BADVADDR
    lw      $k1, TASK_PAGE_DIR - KERNEL_STACK_TOP($k1)
    srl     $k0, SLOT_SHIFT
    sll     $k0, 2
    addu    $k1, $k0
    lw      $k1, 0($k1)
.endm

// Adds to $k1 the offset that lies `shift` bits up in a coprocessor register.
.macro add_offset source, shift, mask
    mfc0    $k0, \source
    srl     $k0, \shift
    andi    $k0, \mask
    addu    $k1, $k0
.endm

// Puts the pair of entries at $k1 into the TLB and tries the access again. The `eret` is the second
// of the two instructions that a new entry needs before it can be used.
.macro load_pair_and_return write, padding=0
    lw      $k0, 0($k1)
    lw      $k1, 4($k1)
    srl     $k0, ENTRY_LO_SHIFT
    mtc0    $k0, CP0_ENTRY_LO0
    srl     $k1, ENTRY_LO_SHIFT
    mtc0    $k1, CP0_ENTRY_LO1
    hazard
    \write
    .rept   1 + \padding
    nop
    .endr
    mips3   eret
.endm

// A template is its length in bytes, followed by code that can run at any address.
.macro template name
    .balign 4
    .globl  \name
\name:
    .word   .L\name\()_end - . - 4
.endm

.macro end_template name
.L\name\()_end:
.endm

// The refill tests nothing. An invalid pair is loaded as it is, and the access faults again.
.macro refill_template name, source, shift, padding
    template \name
    find_page_table
    add_offset \source, \shift, PAIR_OFFSET_MASK
    load_pair_and_return tlbwr, \padding
    end_template \name
.endm

// Jumps to the handler for the exception code, which $k1 holds as an offset.
.macro dispatch_exception
    lui     $k0, %hi(exception_handler_table)
    addu    $k0, $k1
    lw      $k0, %lo(exception_handler_table)($k0)
    jr      $k0
     nop
.endm

    .section .boot.text, "ax"

refill_template vr41xx_refill, CP0_BADVADDR, ENTRY_OFFSET_SHIFT, 0
refill_template r4000_refill, CP0_CONTEXT, 1, 2
refill_template r4600_refill, CP0_CONTEXT, 1, 1
refill_template nevada_refill, CP0_CONTEXT, 1, 3

template r3000_refill
    find_page_table
    add_offset CP0_BADVADDR, ENTRY_OFFSET_SHIFT, ENTRY_OFFSET_MASK
    lw      $k0, 0($k1)
    mfc0    $k1, CP0_EPC
    mtc0    $k0, CP0_ENTRY_LO0
    nop
    tlbwr
    jr      $k1
     .word  0x42000010 // rfe
end_template r3000_refill

template wide_refill
    .set    push
    .set    mips3
    dmfc0   $k1, CP0_CONTEXT
    dsra    $k1, 1
    .set    pop
    load_pair_and_return tlbwr, 2
end_template wide_refill

template cache_error_vector
    load_word $sp, kernel_stack_top
    j       report_cache_error
     addiu  $sp, -ARGUMENT_AREA
end_template cache_error_vector

template general_vector
    mfc0    $k1, CP0_CAUSE
    andi    $k1, CAUSE_CODE
    dispatch_exception
end_template general_vector

// For processors whose secondary cache notices a line that is cached at two virtual addresses.
template coherency_vector
    mfc0    $k1, CP0_CAUSE
    andi    $k1, CAUSE_CODE
    xori    $k0, $k1, CODE_DATA_COHERENCY << 2
    beqz    $k0, 1f
     xori   $k0, $k1, CODE_INSTRUCTION_COHERENCY << 2
    beqz    $k0, 2f
     mfc0   $k0, CP0_BADVADDR
    dispatch_exception

1:  mfc0    $k0, CP0_BADVADDR
    mtc0    $zero, CP0_TAG_LO
    srl     $k0, 2
    sll     $k0, 2
    mips3   cache CACHE_STORE_TAG_D, 0($k0)
    lui     $k1, %hi(vced_count)
    b       3f
     addiu  $k1, %lo(vced_count)

2:  la      $k1, vcei_count
3:  mips3   cache CACHE_HIT_FLUSH_SD, 0($k0)
    lw      $k0, 0($k1)
    addiu   $k0, 1
    sw      $k0, 0($k1)
    mips3   eret
end_template coherency_vector

    .text

// When the entry allows the access, records it there and lets the TLB allow it too.
.macro tlb_handler name, needed, recorded, slow_path
function \name
    find_page_table
    add_offset CP0_BADVADDR, ENTRY_OFFSET_SHIFT, ENTRY_OFFSET_MASK
    tlbp
    lw      $k0, 0($k1)
    andi    $k0, \needed
    xori    $k0, \needed
    bnez    $k0, 1f
     lw     $k0, 0($k1)
    ori     $k0, \recorded
    sw      $k0, 0($k1)
    ori     $k1, 4
    xori    $k1, 4
    load_pair_and_return tlbwi
1:  j       \slow_path
     nop
end_function \name
.endm

tlb_handler tlb_load_entry, (PAGE_PRESENT|PAGE_READ), PAGE_WAS_READ, read_fault_entry
tlb_handler tlb_store_entry, (PAGE_PRESENT|PAGE_WRITE), PAGE_WAS_WRITTEN, write_fault_entry
tlb_handler tlb_modified_entry, PAGE_WRITE, PAGE_WAS_WRITTEN, write_fault_entry
