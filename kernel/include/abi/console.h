// The requests of the virtual consoles and the records they exchange with programs.
#pragma once

#include "abi/types.h"

namespace console_request {
// Programs have these numbers compiled in, so an existing one must not change its meaning. The
// values are not contiguous.
constexpr unsigned tone = 0x4b2f;
constexpr unsigned timed_tone = 0x4b30;
constexpr unsigned get_leds = 0x4b31;
constexpr unsigned set_leds = 0x4b32;
constexpr unsigned get_keyboard_type = 0x4b33;
constexpr unsigned add_port = 0x4b34;
constexpr unsigned remove_port = 0x4b35;
constexpr unsigned enable_ports = 0x4b36;
constexpr unsigned disable_ports = 0x4b37;
constexpr unsigned set_display_mode = 0x4b3a;
constexpr unsigned get_display_mode = 0x4b3b;
constexpr unsigned map_display = 0x4b3c;
constexpr unsigned unmap_display = 0x4b3d;
constexpr unsigned get_screen_map = 0x4b40;
constexpr unsigned set_screen_map = 0x4b41;
constexpr unsigned get_keyboard_mode = 0x4b44;
constexpr unsigned set_keyboard_mode = 0x4b45;
constexpr unsigned get_key_entry = 0x4b46;
constexpr unsigned set_key_entry = 0x4b47;
constexpr unsigned get_key_string = 0x4b48;
constexpr unsigned set_key_string = 0x4b49;
constexpr unsigned get_accents = 0x4b4a;
constexpr unsigned set_accents = 0x4b4b;
constexpr unsigned get_key_code = 0x4b4c;
constexpr unsigned set_key_code = 0x4b4d;
constexpr unsigned spawn_signal = 0x4b4e;
constexpr unsigned get_font = 0x4b60;
constexpr unsigned set_font = 0x4b61;
constexpr unsigned get_meta_mode = 0x4b62;
constexpr unsigned set_meta_mode = 0x4b63;
constexpr unsigned get_led_flags = 0x4b64;
constexpr unsigned set_led_flags = 0x4b65;
constexpr unsigned get_unicode_map = 0x4b66;
constexpr unsigned add_unicode_map = 0x4b67;
constexpr unsigned clear_unicode_map = 0x4b68;
constexpr unsigned get_unicode_screen_map = 0x4b69;
constexpr unsigned set_unicode_screen_map = 0x4b6a;
constexpr unsigned get_font_with_size = 0x4b6b;
constexpr unsigned set_font_with_size = 0x4b6c;
constexpr unsigned reset_font = 0x4b6d;
constexpr unsigned get_colour_map = 0x4b70;
constexpr unsigned set_colour_map = 0x4b71;
constexpr unsigned font_operation = 0x4b72;
// From here the high byte is 0x56 instead of 0x4b. The exception is `control`, at 0x5483, so a
// range test on either group misses it.
constexpr unsigned first_free = 0x5600;
constexpr unsigned get_switch_mode = 0x5601;
constexpr unsigned set_switch_mode = 0x5602;
constexpr unsigned get_state = 0x5603;
constexpr unsigned release_display = 0x5605;
constexpr unsigned activate = 0x5606;
constexpr unsigned wait_active = 0x5607;
constexpr unsigned deallocate = 0x5608;
constexpr unsigned resize = 0x5609;
constexpr unsigned resize_in_pixels = 0x560a;
constexpr unsigned lock_switch = 0x560b;
constexpr unsigned unlock_switch = 0x560c;
constexpr unsigned control = 0x5483; // on any terminal: the subcodes below
} // namespace console_request

namespace console_control {
// Subcodes fit in one byte and have gaps: 8 and 9 have no name here.
constexpr u8 set_selection = 2, paste_selection = 3, unblank = 4, set_word_characters = 5;
constexpr u8 get_shift_state = 6, get_mouse_reporting = 7, set_blank_mode = 10;
constexpr u8 set_message_console = 11, get_foreground = 12;
} // namespace console_control

namespace keyboard_mode {
constexpr int raw = 0, translate = 1, medium_raw = 2, unicode = 3; // as requests give them
} // namespace keyboard_mode

namespace display_mode {
constexpr int text = 0, graphics = 1;
} // namespace display_mode

namespace selection_mode {
constexpr u16 by_character = 0, by_word = 1, by_line = 2, pointer = 3, clear = 4;
// Shares no bit with the values 0 to 4 above, so it can be told apart from them even in a combined
// word.
constexpr u16 mouse_event = 16;
} // namespace selection_mode

// The two bytes come first, which puts the 16-bit value at offset 2 without padding.
struct kbentry {
    u8 table;
    u8 index;
    u16 value;
};
static_assert(sizeof(kbentry) == 4);

// Only bytes, so there is no alignment or padding: 1 + 512 = 513. Changing string_size changes the
// record that programs pass, and the assertion below stops the build.
struct kbsentry {
    static constexpr size_t string_size = 512;
    u8 function;
    u8 string[string_size];
};
static_assert(sizeof(kbsentry) == 513);

// In an array these follow each other every 3 bytes, with no padding between them.
struct kbdiacr {
    u8 diacritic;
    u8 base;
    u8 result;
};
static_assert(sizeof(kbdiacr) == 3);

struct kbkeycode {
    u32 scan_code;
    u32 key_code;
};
static_assert(sizeof(kbkeycode) == 8);

// The signals are signed 16-bit fields at offsets 2, 4 and 6, directly after the two bytes.
struct vt_switch_mode {
    u8 mode; // 0 automatic, 1 process-controlled
    u8 wait;
    s16 release_signal;
    s16 acquire_signal;
    s16 forced_release_signal;
};
static_assert(sizeof(vt_switch_mode) == 8);

struct vt_stat {
    u16 active;
    u16 signal;
    u16 state;
};
static_assert(sizeof(vt_stat) == 6);

struct vt_sizes {
    u16 rows;
    u16 cols;
    u16 scroll_size;
};
static_assert(sizeof(vt_sizes) == 6);

// The vertical pair of pixel fields comes before the horizontal one. All six fields have the same
// width, so swapping two would still pass the size assertion and yet break programs.
struct vt_consize {
    u16 rows;
    u16 cols;
    u16 vertical_pixels;
    u16 char_height;
    u16 horizontal_pixels;
    u16 char_width;
};
static_assert(sizeof(vt_consize) == 12);

// `data` is a 32-bit word and not a pointer, which fixes the record at 8 bytes whatever the size
// of a kernel pointer.
struct console_font_desc {
    u16 count;
    u16 height;
    u32 data;
};
static_assert(sizeof(console_font_desc) == 8);

struct unipair {
    u16 character;
    u16 glyph;
};
static_assert(sizeof(unipair) == 4);

// The compiler leaves 2 bytes of padding after `count` to align `entries` at offset 4, hence 8
// bytes and not 6. A kernel copy sent out whole carries that padding too.
struct unimap_desc {
    u16 count;
    u32 entries;
};
static_assert(sizeof(unimap_desc) == 8);

struct unimap_init {
    u16 hash_size;
    u16 hash_step;
    u16 hash_level;
};
static_assert(sizeof(unimap_init) == 6);

// The static constants take no room, so the record is just its six words, 24 bytes.
struct console_font_request {
    // Bit 31 is clear of the operation numbers 0 to 3. The unsigned literal keeps the value
    // positive.
    static constexpr u32 old_style = 1U << 31;
    static constexpr u32 set = 0, get = 1, set_default = 2, copy = 3;
    static constexpr unsigned rows_per_glyph = 32;

    u32 op;
    u32 flags;
    u32 width;
    u32 height;
    u32 count;
    u32 data; // the caller's address; the display is given a kernel one
};
static_assert(sizeof(console_font_request) == 24);
