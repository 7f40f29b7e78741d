// The board's small devices: the touch panel, the general-purpose I/O unit and the keyboard hooks.
#pragma once

#include "lib/string.h"

void tpanel_init();

// Adds /proc/giuinfo.
void giuinfo_register();

// What a keyboard driver asks of the hardware. This board has no keyboard.
void board_kbd_init();
void board_kbd_set_leds(u8 leds);
int board_kbd_set_keycode(unsigned scan_code, unsigned key_code);
int board_kbd_get_keycode(unsigned scan_code);
bool board_kbd_translate(u8 scan_code, u8& key_code, bool raw_mode);
u8 board_kbd_unexpected_up(u8 key_code);

// The boot option "kbd-reset".
void board_kbd_reset_option(char* rest, const option_numbers& numbers);
