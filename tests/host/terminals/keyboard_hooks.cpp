// The keyboard hooks, which no driver calls on this board.
// @source kernel/cpu_board/board/keyboard.cpp

#include "cpu_board/board_devices.h"

#include <gtest/gtest.h>

int printk(const char*, ...)
{
    return 0;
}

TEST(keyboard_hooks, scan_codes_pass_unchanged_and_have_no_table)
{
    u8 key = 0;
    EXPECT_TRUE(board_kbd_translate(0x9c, key, false));
    EXPECT_EQ(key, 0x9c);
    EXPECT_EQ(board_kbd_unexpected_up(key), 0x80);
    EXPECT_EQ(board_kbd_set_keycode(1, 2), -EINVAL);
    EXPECT_EQ(board_kbd_get_keycode(1), -EINVAL);
}
