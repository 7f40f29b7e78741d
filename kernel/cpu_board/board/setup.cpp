// The handheld as a whole. There is no firmware to ask, so its memory is found by trying it.

#include "../cpu/processor.h"
#include "board.h"
#include "clock_chip.h"
#include "core/printk.h"
#include "cpu_board/cache.h"
#include "cpu_board/page.h"
#include "lib/compiler.h"

extern "C" char __bss_end[];
extern "C" const char linked_command_line[]; // empty, unless the image was made with one

unsigned machine_group;
unsigned machine_type;
const char* board_command_line;
address_t memory_top;
void (*board_time_init)();
const rtc_operations* clock_chip;

namespace {

constexpr unsigned CLAMSHELL = 1;
constexpr size_t MAX_RAM = 64 * MB;
constexpr address_t RESET_VECTOR = 0xbfc00000;

// Tries two words near the top of a megabyte. The second write drives the bus with another value,
// so that an empty socket cannot echo the first.
BOOT_CODE bool ram_answers(address_t megabyte)
{
    constexpr u32 pattern = 0x1234a5a5, other_pattern = 0x00ff00ff;
    auto& tested = *pointer_to<volatile u32>(uncached_address(megabyte + MB - 16));
    auto& other = *pointer_to<volatile u32>(uncached_address(megabyte + MB - 32));

    u32 old_tested = tested, old_other = other;
    tested = pattern;
    other = other_pattern;
    if (tested != pattern)
        return false;
    tested = old_tested;
    other = old_other;
    return true;
}

BOOT_CODE size_t ram_size_probe()
{
    size_t size = align_up(physical_address(address_of(__bss_end)), MB);
    while (size < MAX_RAM && ram_answers(size))
        size += MB;
    return size;
}

void quiesce()
{
    mask_interrupts();
    flush_cache_all();
}

} // namespace

const char* machine_group_name()
{
    return machine_group == VR41XX_GROUP ? "Vr41xx-based" : "unknown";
}

const char* machine_type_name()
{
    static constexpr const char* names[] = {"unknown", "clamshell", "palm-size", "tablet"};
    return names[machine_type];
}

BOOT_CODE void board_early_setup()
{
    machine_group = VR41XX_GROUP;
    machine_type = CLAMSHELL;
    board_command_line = linked_command_line;

    size_t size = ram_size_probe();
    memory_top = KERNEL_BASE + size;
    printk("Detected %luMB RAM.  Will use %luMB RAM.\n", size / MB, size / MB);
}

BOOT_CODE void board_setup()
{
    init_irq_hook = board_irq_init;
    board_time_init = [] { panic("board_time_init is not here!"); };
    clock_chip = &rtc_ops;
}

void machine_restart()
{
    quiesce();
    asm volatile("jr %0" : : "r"(RESET_VECTOR));
    __builtin_unreachable();
}

// Only the power button ends hibernation, with a reset.
void machine_halt()
{
    constexpr u32 hibernate = 0x42000023;
    quiesce();
    for (;;)
        asm volatile(".word %0\n nop\n nop" : : "i"(hibernate));
}

void machine_power_off()
{
    machine_halt();
}
