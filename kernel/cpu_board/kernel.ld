/* The image, as the boot loader places it. The two pages below it hold the exception vectors. */

OUTPUT_ARCH(mips)
ENTRY(image_entry)

PHDRS
{
    image PT_LOAD;
}

SECTIONS
{
    . = 0x80002000;

    .text : {
        __text_start = .;
        *(.entry)
        *(.text .text.*)
    } :image

    .rodata : { *(.rodata .rodata.*) }

    __ex_table : ALIGN(4) {
        __exception_table_start = .;
        *(__ex_table)
        __exception_table_end = .;
        __text_end = .;
    }

    /* Freed before the first program runs. */
    .boot.text : ALIGN(4K) {
        __boot_start = .;
        *(.boot.text)
    }
    .boot.data : {
        *(.boot.data)
        . = ALIGN(4K);
        __boot_end = .;
    }

    .data : { *(SORT_BY_ALIGNMENT(.data*)) }

    .rootimage : ALIGN(4K) {
        *(.rootimage)
        . = ALIGN(4K);
    }

    .bss : {
        __bss_start = .;
        *(SORT_BY_ALIGNMENT(.bss*))
        . = ALIGN(4);
        __bss_end = .;
    }

    /DISCARD/ : { *(.MIPS.abiflags .reginfo .pdr .eh_frame .comment) }
}
