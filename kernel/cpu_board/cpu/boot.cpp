// From the entry point to the core's start-up: which processor this is, and what memory it has.

#include "core/boot.h"
#include "../board/board.h"
#include "abi/sysmips.h"
#include "core/printk.h"
#include "cpu_board/page_table.h"
#include "cpu_board/thread.h"
#include "filesystems/block_ramdisk.h"
#include "lib/compiler.h"
#include "lib/string.h"
#include "processor.h"

// Brings the machine from its entry point to the start of the core. early_boot() identifies the
// processor, fills in the boot task's thread state, then readies the board, caches and TLB before
// it enters kernel_start() for good. arch_setup() copies the command line, places the root image
// and returns the memory range left to the core. init_IRQ() runs whatever init_irq_hook then
// holds.
extern "C" char __bss_end[], __root_image_start[], __root_image_end[];

cpu_type mips_cputype;
address_t kernel_stack_top;
char saved_command_line[COMMAND_LINE_SIZE];
void (*init_irq_hook)();

namespace {

char command_line[COMMAND_LINE_SIZE + 1];

BOOT_CODE cpu_type identify_processor()
{
    using enum cpu_type;
    constexpr int any = -1;
    static constexpr struct {
        u8 implementation;
        // Signed and wider than the u8 it is compared with, so that `any`, -1, equals no real
        // revision.
        s16 revision;
        cpu_type type;
    } models[] = {
        {0x01, any, r2000},    {0x02, 0x30, r3000a}, {0x02, any, r3000},  {0x03, any, r6000},
        {0x04, 0x40, r4400sc}, {0x04, any, r4000sc}, {0x06, any, r6000a}, {0x09, any, r10000},
        {0x0c, any, vr41xx},   {0x10, any, r8000},   {0x20, any, r4600},  {0x21, any, r4700},
        {0x22, any, r4650},    {0x23, any, r5000},   {0x28, any, nevada},
    };

    u32 id = read_cp0<cp0::processor_id>();
    u8 implementation = id >> 8, revision = id;
    // The first match wins, so a row for one revision must stand before the `any` row of its
    // implementation: 0x0440 gives r4400sc, while 0x0430 falls through to r4000sc.
    for (const auto& model : models)
        if (model.implementation == implementation &&
            (model.revision == any || model.revision == revision))
            return model.type;
    return unknown;
}

BOOT_CODE void load_mmu()
{
    using enum cpu_type;
    // Leans on the declaration order of cpu_type: a type placed before r4000pc is refused here.
    if (mips_cputype < r4000pc || cpu_is(r6000, r6000a, r8000, r10000))
        panic("Yeee, unsupported mmu/cache architecture, mips_cputype %d.",
              static_cast<int>(mips_cputype));

    printk("Loading R4000 MMU routines.\n");
    printk("CPU revision is: %08x\n", read_cp0<cp0::processor_id>());
    printk("%d TLB entries\n", TLB_ENTRIES);
    cache_setup();
    tlb_setup();
}

BOOT_CODE void find_root_image(address_t memory_end)
{
    initrd_view = {.start = address_of(__root_image_start),
                   .end = address_of(__root_image_end),
                   .below_start_ok = true};
    if (initrd_view.end > memory_end) {
        printk("initrd extends beyond end of memory (0x%08lx > 0x%08lx)\ndisabling initrd\n",
               initrd_view.end, memory_end);
        // Only the start is cleared, so `end` cannot tell whether there is an image. One that ends
        // exactly at memory_end is kept.
        initrd_view.start = 0;
    }
}

} // namespace

extern "C" [[noreturn]] BOOT_CODE void early_boot()
{
    constexpr u32 wide_addressing = 3U << 6;

    // Must come first, as load_mmu() decides by mips_cputype.
    mips_cputype = identify_processor();
    kernel_stack_top = address_of(current) + KERNEL_STACK_TOP;
    current->thread.page_dir = address_of(&kernel_page_dir);
    current->thread.adder_flags = UNALIGNED_EMULATE;
    current->thread.segment = address_segment::kernel;

    board_early_setup();
    load_mmu();

    write_status((read_status() & ~OPTIONAL_COPROCESSORS & ~wide_addressing) |
                 status_bit::coprocessor0);
    kernel_start();
}

BOOT_CODE boot_parameters arch_setup()
{
    constexpr size_t kept_from_top = 128;

    // Set before board_setup(), so that a hook installed there is not overwritten by this default.
    init_irq_hook = [] { panic("Unknown machtype in init_IRQ"); };
    if (machine_group != VR41XX_GROUP)
        panic("Unsupported architecture");
    board_setup();

    copy_string(command_line, board_command_line);
    copy_string(saved_command_line, command_line);

    // The subtraction comes before the rounding, so a top on a page boundary loses its whole last
    // page: with 4 KB pages, 0x80800000 becomes 0x807ff000.
    address_t memory_end = page_align_down(memory_top - kept_from_top);
    find_root_image(memory_end);
    return {.command_line = command_line,
            .memory_start = address_of(__bss_end),
            .memory_end = memory_end};
}

BOOT_CODE void init_IRQ()
{
    init_irq_hook();
}
