// The test object "console_rig": a display in memory for the virtual consoles, linked into the
// kernel so that it is there before the consoles start, and a misc device that shows its grid and
// its log of calls, types keys and reaches what no request does.
//
//     @builtin console_rig --wrap=_Z15early_tty_setupmm --wrap=_Z20console_unimap_setupv
//
// With --wrap=_Z7kmallocjj as well, a test can make an allocation sleep (`hold_allocation`); with
// --wrap=_Z5kfreePKv, the rig counts frees of map blocks that a console still reaches.
#pragma once

#include "lib/types.h"

constexpr unsigned rig_minor = 120;
constexpr unsigned rig_most_rows = 64, rig_most_cols = 160;
constexpr unsigned rig_log_size = 256;

// The display's operations, as the log names them.
enum class rig_call : u32 {
    init_console = 1,
    deinit_console,
    clear_area,
    put_cell,
    put_cells,
    cursor,
    scroll,
    move_block,
    switch_console,
    blank,
    font_op,
    set_palette,
    scroll_delta,
    save_screen,
    invert_region,
};

struct rig_log_entry {
    rig_call call;
    u32 console;
    u32 arguments[6];
};

namespace rig_option {
constexpr u32 mono = 1U << 0;
constexpr u32 glyphs_512 = 1U << 1;
// set_origin, save_screen, invert_region, screen_pos and get_xy
constexpr u32 optional_slots = 1U << 2;
constexpr u32 display_scrolls = 1U << 3; // its scroll moves the buffer too
} // namespace rig_option

struct rig_settings {
    u32 options;
    u32 rows;
    u32 cols;
};

struct rig_state {
    u32 rows, cols; // of the grid
    u32 log_count;  // entries waiting
    u32 log_lost;
    u32 font_count, font_width, font_height;
    u8 palette[48];
    // Calls that found the console's record torn: its sizes, buffer and cursor not of one piece,
    // or the record no longer listed.
    u32 torn_calls;
    // Frees of a Unicode map's block while a console still reached it (with --wrap=_Z5kfreePKv).
    u32 linked_frees;
};

struct rig_take_over {
    u32 first, last;
    u32 make_default;
    rig_settings settings; // of the display that takes over
};

struct rig_unimap_copy {
    u32 destination, source;
};

struct rig_led_source {
    u32 console, led, mask;
};

// A key queue entry that types nothing: one tick passes without a key event.
constexpr unsigned key_pause = 1U << 9;

namespace rig_request {
enum : unsigned {
    get_state = 0x7200, // rig_state
    take_log,           // room for rig_log_size entries; returns the count
    clear_log,
    key,        // by value: scan code | down << 8, or key_pause; typed from a timer, in order
    keys_typed, // by value: the count of keys typed so far is returned
    take_over,  // rig_take_over
    give_up,
    unimap_copy,    // rig_unimap_copy
    unimap_protect, // by value: console | read_only << 8
    led_source,     // rig_led_source; the word is set with set_led_word
    set_led_word,   // by value
    wait_keypress,  // returns once a key was put
    // By value N: the Nth allocation that may sleep which this task makes from now sleeps until
    // released; 0 disarms. Only one task at a time.
    hold_allocation,
    wait_allocation,    // returns 1 once an allocation is held, 0 if the hold was disarmed unmet
    release_allocation, // lets the held allocation go on, and disarms
    blank_ticks,        // by value: the blank interval, in ticks
};
} // namespace rig_request
