// The virtual consoles: what a display driver sees of them, and what the rest of the kernel calls.
//
// Up to 63 text terminals share one character-cell display. Each keeps its whole screen in a buffer
// of 16-bit cells (glyph low, attribute high), and only the one the display shows is drawn through
// the display's operations. Without a display at boot none of it ever becomes active.
#pragma once

#include "abi/console.h"
#include "core/wait.h"
#include "lib/types.h"
#include "lib/user_ptr.h"

struct vc_record;
struct unimap;
struct tty_record;

constexpr unsigned MAX_CONSOLES = 63;
constexpr unsigned VCS_MAJOR = 7;

// Every slot gets the console first. Those marked optional may be null.
struct console_display_ops {
    const char* (*startup)();                     // null: there is no display
    void (*init_console)(vc_record&, bool first); // sets cols, rows, the colour bit
    void (*deinit_console)(vc_record&);
    void (*clear_area)(vc_record&, unsigned top, unsigned left, unsigned height, unsigned width);
    void (*put_cell)(vc_record&, u16 cell, unsigned row, unsigned column);
    void (*put_cells)(vc_record&, const u16* cells, unsigned count, unsigned row, unsigned column);
    void (*cursor)(vc_record&, int mode);
    // Nonzero: the display moved the buffer too.
    int (*scroll)(vc_record&, unsigned top, unsigned bottom, int direction, unsigned lines);
    void (*move_block)(vc_record&, unsigned source_row, unsigned source_column,
                       unsigned destination_row, unsigned destination_column, unsigned height,
                       unsigned width);
    int (*switch_console)(vc_record&);   // nonzero: redraw
    int (*blank)(vc_record&, int level); // nonzero: redraw
    int (*font_op)(vc_record&, console_font_request& request);
    int (*set_palette)(vc_record&, const u8* colour_table);
    int (*scroll_delta)(vc_record&, int lines);
    int (*set_origin)(vc_record&);   // optional; nonzero: the display keeps the screen
    void (*save_screen)(vc_record&); // optional
    u8 (*build_attr)(vc_record&, u8 colour, u8 intensity, bool blink, bool underline,
                     bool reverse);                                               // optional
    void (*invert_region)(vc_record&, u16* first, unsigned count);                // optional
    u16* (*screen_pos)(vc_record&, unsigned offset);                              // optional
    u16* (*get_xy)(vc_record&, const u16* cell, unsigned& column, unsigned& row); // optional
};

namespace cursor_mode {
constexpr int draw = 1, erase = 2;
}

namespace scroll_direction {
constexpr int up = 1, down = 2;
}

// Bits of `vc_record::modes`.
namespace vc_mode {
constexpr u32 g1_selected = 1U << 0;
constexpr u32 saved_g1 = 1U << 1;
constexpr u32 display_controls = 1U << 2;
constexpr u32 toggle_meta = 1U << 3;
constexpr u32 reverse_screen = 1U << 4;
constexpr u32 origin_mode = 1U << 5;
constexpr u32 auto_wrap = 1U << 6;
constexpr u32 cursor_visible = 1U << 7;
constexpr u32 insert = 1U << 8;
constexpr u32 wide = 1U << 9;
constexpr unsigned intensity_shift = 10; // two bits: 0 half, 1 normal, 2 bold
constexpr u32 underline = 1U << 12;
constexpr u32 blink = 1U << 13;
constexpr u32 reverse = 1U << 14;
constexpr unsigned saved_intensity_shift = 15;
constexpr u32 saved_underline = 1U << 17;
constexpr u32 saved_blink = 1U << 18;
constexpr u32 saved_reverse = 1U << 19;
constexpr u32 private_mark = 1U << 20;
constexpr u32 wrap_pending = 1U << 21;
constexpr u32 can_do_colour = 1U << 22;
constexpr unsigned mouse_report_shift = 23; // two bits
constexpr u32 buffer_allocated = 1U << 25;
constexpr u32 utf8 = 1U << 26;
} // namespace vc_mode

struct vc_record {
    static constexpr unsigned parameter_count = 16;
    static constexpr unsigned tab_words = 5;
    static constexpr unsigned palette_size = 48;

    u16 number;
    u32 cols;
    u32 rows;
    u32 row_bytes;
    const console_display_ops* ops;
    u16* buffer;
    u32 buffer_size;
    u8 attr;
    u8 default_colour;
    u8 colour;
    u8 saved_colour;
    u8 underline_colour;
    u8 half_colour;
    u16 complement_mask;
    u16 high_font_mask;
    u16 erase_cell;
    u16 saved_complement_mask;
    u32 x, y;
    u32 top, bottom;
    u32 parser_state;
    u32 parameter_index;
    u32 parameters[parameter_count];
    u16* origin;
    u16* screen_end;
    u16* visible_origin;
    u16* cursor_address;
    u32 saved_x, saved_y;
    u32 modes;
    u8 utf8_count;
    s32 utf8_char;
    u32 tab_stops[tab_words];
    u8 palette[palette_size];
    const u16* translation;
    u8 g0_set, g1_set;
    u8 saved_g0, saved_g1;
    u32 bell_pitch;
    u32 bell_duration;
    u32 cursor_type;
    vc_record** display_foreground;
    unimap* unicode_map;
    unimap** unicode_map_slot;

    bool has(u32 mode) const { return modes & mode; }
    void set(u32 mode, bool on = true) { modes = on ? modes | mode : modes & ~mode; }
    bool visible() const { return *display_foreground == this; }
    bool can_do_colour() const { return has(vc_mode::can_do_colour); }
    unsigned intensity() const { return modes >> vc_mode::intensity_shift & 3; }
    void set_intensity(unsigned value)
    {
        modes = (modes & ~(3U << vc_mode::intensity_shift)) | (value & 3)
                                                                  << vc_mode::intensity_shift;
    }
    unsigned mouse_reporting() const { return modes >> vc_mode::mouse_report_shift & 3; }
    void set_mouse_reporting(unsigned value)
    {
        modes = (modes & ~(3U << vc_mode::mouse_report_shift)) | (value & 3)
                                                                     << vc_mode::mouse_report_shift;
    }
};

// The display that new consoles are drawn on; null on this board.
extern const console_display_ops* default_display_ops;
extern unsigned foreground_console;

// A display driver taking over consoles first..last (0-based), and handing them back.
void take_over_console(const console_display_ops& ops, unsigned first, unsigned last,
                       bool make_default);
void give_up_console(const console_display_ops& ops);

// Start-up. Returns the boot memory start, advanced past what console 0 took.
address_t console_boot_init(address_t boot_memory_start);
int keyboard_init();
int vcs_device_init();
void console_unimap_setup();

bool vc_is_allocated(unsigned console);
vc_record* vc_of(unsigned console); // null when not allocated
int vc_resize(unsigned rows, unsigned cols, unsigned first, unsigned last);

// One key event from a keyboard driver, in its interrupt.
void handle_scancode(u8 scan_code, bool down);
void kbd_register_led_source(unsigned console, unsigned led, const u32* word, u32 mask);
void kbd_wait_keypress();

// Unicode maps: shares `destination` the map of `source`; marks a map read-only.
int unimap_copy(unsigned destination, unsigned source);
void unimap_protect(unsigned console, bool read_only);

// The selection of the foreground console, and pasting it into a terminal. The request is the
// console-control request's record, in user memory unless `from_user` is false.
int set_selection(user_ptr<const u8> request, tty_record& tty, bool from_user);
int paste_selection(tty_record& tty);

// The console-control request of any console terminal.
int console_control_ioctl(tty_record& tty, unsigned long argument);

// The exported colour tables.
extern const u8 color_table[16];
extern u32 default_red[16], default_grn[16], default_blu[16];
extern unsigned video_scan_lines, video_font_height;
