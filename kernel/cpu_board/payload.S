// What an image carries besides the kernel: its command line and its compressed root file system.
// tools/make-image assembles this beside the two files it includes, and links it last.

#define COMMAND_LINE_BYTES 81 // with the terminating zero

    .data
    .globl  linked_command_line
linked_command_line:
    .incbin "command-line"
    .org    linked_command_line + COMMAND_LINE_BYTES
    .size   linked_command_line, COMMAND_LINE_BYTES

    .section .rootimage, "aw"
    .balign 4
    .globl  __root_image_start, __root_image_end
__root_image_start:
    .incbin "root-image"
__root_image_end:
