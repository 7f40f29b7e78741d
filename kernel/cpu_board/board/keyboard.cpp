// The keyboard hooks of a board without a keyboard.

#include "abi/errno.h"
#include "core/printk.h"
#include "cpu_board/board_devices.h"
#include "lib/compiler.h"

BOOT_CODE void board_kbd_init()
{
    printk("No keyboard driver installed\n");
}

BOOT_CODE void board_kbd_reset_option(char*, const option_numbers&) {}

void board_kbd_set_leds(u8) {}

int board_kbd_set_keycode(unsigned, unsigned)
{
    return -EINVAL;
}

int board_kbd_get_keycode(unsigned)
{
    return -EINVAL;
}

bool board_kbd_translate(u8 scan_code, u8& key_code, bool)
{
    // With no key map to consult, the scan code itself becomes the key code, and no code is ever
    // refused.
    key_code = scan_code;
    return true;
}

u8 board_kbd_unexpected_up(u8)
{
    constexpr u8 key_up = 0x80;
    // The same value for any scan code: just the top bit, with no key number in it.
    return key_up;
}
