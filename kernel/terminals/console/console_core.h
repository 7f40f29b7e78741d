// What the files of the virtual console share.
#pragma once

#include "core/bottom_half.h"
#include "core/timer.h"
#include "function_strings.h"
#include "lib/user_ptr.h"
#include "terminals/console.h"
#include "terminals/tty.h"

#include <array>

// --- Per console, beside its `vc_record` -------------------------------------------------------

struct vt_state {
    s32 number;
    u8 mode; // `display_mode`
    vt_switch_mode switch_mode;
    s32 owner_pid;      // -1 none
    s32 pending_target; // -1 none
    wait_head paste_wait;
};

// The keyboard's part of a console: four bytes.
struct kbd_state {
    u8 lock;
    u8 sticky;
    u8 leds;  // bits 0-1 LED mode, 2-4 LED flags, 5-7 default LED flags
    u8 modes; // bits 0-1 keyboard mode, 2-6 mode flags

    static constexpr u8 translate = 0, medium_raw = 1, raw = 2, unicode = 3;
    static constexpr u8 app_keypad = 1U << 2, cursor_keys = 1U << 3, auto_repeat = 1U << 4;
    static constexpr u8 crlf = 1U << 5, meta_escape = 1U << 6;
    static constexpr u8 led_scroll = 1, led_num = 2, led_caps = 4;

    u8 mode() const { return modes & 3; }
    void set_mode(u8 mode) { modes = (modes & ~3U) | mode; }
    bool flag(u8 bit) const { return modes & bit; }
    void set_flag(u8 bit, bool on) { modes = on ? modes | bit : modes & ~bit; }
    u8 led_mode() const { return leds & 3; }
    void set_led_mode(u8 mode) { leds = (leds & ~3U) | mode; }
    u8 led_flags() const { return leds >> 2 & 7; }
    void set_led_flags(u8 flags) { leds = (leds & ~(7U << 2)) | (flags & 7) << 2; }
    u8 default_led_flags() const { return leds >> 5 & 7; }
    void set_default_led_flags(u8 flags) { leds = (leds & ~(7U << 5)) | (flags & 7) << 5; }
    bool led(u8 bit) const { return led_flags() & bit; }
    void set_led(u8 bit, bool on) { set_led_flags(on ? led_flags() | bit : led_flags() & ~bit); }
    bool raw_modes() const { return mode() == raw || mode() == medium_raw; }
};
static_assert(sizeof(kbd_state) == 4);

// --- Global state ------------------------------------------------------------------------------

extern vc_record* vc_table[MAX_CONSOLES];
extern vt_state* vt_states[MAX_CONSOLES];
extern const console_display_ops* console_display_map[MAX_CONSOLES];
extern kbd_state kbd_states[MAX_CONSOLES];
extern vc_record* master_display_foreground;
extern unsigned previous_console;
extern int wanted_console;
extern unsigned blanked_console;
extern u32 blank_interval, power_down_interval;
extern u8 blank_mode;
extern bool poke_blank_pending;
extern int scrollback_request;
extern int state_reset_console; // the console whose state the secure attention key resets, or -1
extern bool console_update_busy;
extern int soft_cursor_saved;
extern task_queue console_task_queue;
extern tty_driver_desc console_tty_driver;
extern tty_record* console_terminals[MAX_CONSOLES];
extern bool console_bottom_half_installed;
extern u8 kernel_message_console;

inline vc_record& foreground_vc()
{
    return *vc_table[foreground_console];
}

inline vt_state& vt_of(const vc_record& vc)
{
    return *vt_states[vc.number];
}

inline kbd_state& kbd_of(const vc_record& vc)
{
    return kbd_states[vc.number];
}

// Marks the console bottom half; safe in interrupts.
void console_bh_mark();

// Holds off the console bottom half for a scope, once it exists.
class [[nodiscard]] console_bh_guard : pinned {
public:
    console_bh_guard();
    ~console_bh_guard();
};

// Input for a console terminal: stored with interrupts masked while the flip area has room, then
// pushed through the console task queue.
void console_input_store(tty_record& tty, u8 character, tty_input flag = tty_input::normal);
void console_input_push(tty_record& tty);

// --- Records (records.cpp) ---------------------------------------------------------------------

int vc_create(unsigned console);
void vc_destroy(unsigned console);
void vc_visual_init(vc_record& vc, bool first);
void vc_init_state(vc_record& vc, unsigned rows, unsigned cols, bool clear);

// --- Screen (screen.cpp, cursor.cpp, attributes.cpp) --------------------------------------------

void screen_origin_set(vc_record& vc);
void cursor_hide(vc_record& vc);
void cursor_show(vc_record& vc);
void cursor_goto(vc_record& vc, int x, int y);
void cursor_goto_origin_relative(vc_record& vc, int x, int y);
void scroll_region_up(vc_record& vc, unsigned top, unsigned bottom, unsigned lines);
void scroll_region_down(vc_record& vc, unsigned top, unsigned bottom, unsigned lines);
void insert_blank_cells(vc_record& vc, unsigned count);
void delete_cells(vc_record& vc, unsigned count);
void display_update_cells(vc_record& vc, const u16* start, unsigned count);
void display_update_if_visible(vc_record& vc, const u16* start, unsigned count);
void invert_cells(vc_record& vc, unsigned offset, unsigned bytes, bool in_visible_window);
void pointer_cell_toggle(vc_record& vc, int offset);
u8 compose_attribute(vc_record& vc, u8 colour, u8 intensity, bool blink, bool underline,
                     bool reverse);
void refresh_attributes(vc_record& vc);
void screen_attributes_rebase(vc_record& vc, u16 old_erase_cell);
u16* screen_cell_address(vc_record& vc, unsigned cell_offset, bool in_visible_window);
unsigned screen_glyph_at(vc_record& vc, unsigned byte_offset);
u16 screen_cell_read(vc_record& vc, const u16* address);
void screen_cell_write(vc_record& vc, u16 value, u16* address);
void console_cursor_get(vc_record& vc, u8 position[2]);
void console_cursor_put(vc_record& vc, const u8 position[2]);
void redraw_screen(unsigned console, bool is_switch);
void clear_cells(vc_record& vc, u16* start, unsigned count); // erase cells, drawing them
void scrollback_up_request(unsigned lines);
void scrollback_down_request(unsigned lines);

// --- Output (output.cpp, escapes.cpp) ----------------------------------------------------------

long con_write(tty_record& tty, tty_source bytes, size_t count);
void console_control_char(tty_record* tty, vc_record& vc, u8 character);
void terminal_reset(vc_record& vc, bool clear);
void cursor_save(vc_record& vc);
void cursor_restore(vc_record& vc);
void line_feed(vc_record& vc);
void respond_to_host(const char* text, tty_record* tty);
void mouse_report(tty_record* tty, unsigned button, unsigned column, unsigned row);
unsigned mouse_reporting_mode();
void translation_reload(vc_record& vc);

// --- Escape sequences (escapes.cpp, csi_commands.cpp) -------------------------------------------

constexpr u32 DEFAULT_CURSOR_TYPE = 2;
constexpr unsigned DEFAULT_BELL_PITCH = 750; // Hz
constexpr unsigned DEFAULT_BELL_TICKS = 12;
inline constexpr char DEVICE_ATTRIBUTES[] = "\033[?6c";
void csi_command(tty_record* tty, vc_record& vc, u8 final_byte);
void csi_private_command(vc_record& vc, u8 final_byte);
constexpr u32 ERASE_FROM_CURSOR = 0, ERASE_TO_CURSOR = 1, ERASE_ALL = 2;
void erase_in_display(vc_record& vc, u32 how);
void default_attributes(vc_record& vc);
void set_tab_stop(vc_record& vc, unsigned column, bool on);

// --- Maps (translation.cpp, unimap.cpp) --------------------------------------------------------

constexpr unsigned LATIN1_MAP = 0, GRAPHICS_MAP = 1, IBMPC_MAP = 2, USER_MAP = 3;
using translation_table_set = std::array<std::array<u16, 256>, 4>;
extern translation_table_set translation_tables;
const u16* translation_select(unsigned table, unsigned console);
unsigned translation_selected(unsigned console); // the table whose inverse reads the screen
int unicode_to_glyph(vc_record& vc, s32 character);
u8 glyph_to_char(vc_record& vc, unsigned glyph);
int screen_map_set_old(user_ptr<const u8> map);
int screen_map_get_old(user_ptr<u8> map);
int screen_map_set_new(user_ptr<const u16> map);
int screen_map_get_new(user_ptr<u16> map);
int unimap_clear(unsigned console);
int unimap_set(unsigned console, unsigned count, user_ptr<const unipair> pairs);
int unimap_get(unsigned console, unsigned count, user_ptr<u16> count_field,
               user_ptr<unipair> pairs);
int unimap_set_default(vc_record& vc);
void unimap_drop(vc_record& vc);

// --- Keyboard (keyboard.cpp, key_maps.cpp) ----------------------------------------------------

constexpr unsigned KEY_MAP_SLOTS = 256;
constexpr unsigned KEYS_PER_MAP = 128;
constexpr unsigned ACCENT_ENTRIES = 256;
extern u16* key_map_table[KEY_MAP_SLOTS];
extern unsigned key_map_count;
extern function_string_area function_strings;
extern kbdiacr accent_table[ACCENT_ENTRIES];
extern unsigned accent_count;
extern u32 shift_state;
extern pid_t spawn_pid;
extern int spawn_signal;

void key_maps_init();
void function_strings_init();
void kbd_compute_shift_state();
u8 kbd_get_led_state();
void kbd_set_led_state(kbd_state& state, unsigned bits);
int kbd_set_keycode(unsigned scan_code, unsigned key_code);
int kbd_get_keycode(unsigned scan_code);
void kbd_bh_mark();

// --- Requests, switching, speaker (requests.cpp, key_requests.cpp, switching.cpp, speaker.cpp) --

int console_ioctl(tty_record& tty, open_file& file, unsigned request, unsigned long argument);
int key_map_request(tty_record& tty, vc_record& vc, unsigned request, unsigned long argument,
                    bool permitted);
void console_switch_request(unsigned console);
void console_switch_complete(unsigned console);
int console_wait_active(unsigned console);
void vt_state_reset(vc_record& vc);
void speaker_tone(unsigned hz, unsigned ticks);
void speaker_off();
extern void (*sound_maker)(unsigned hz, unsigned ticks);
extern wait_head activate_wait_queue;
extern bool switch_locked;

// --- Blanking, palette, fonts (blank.cpp, palette.cpp, fonts.cpp) ------------------------------

constexpr unsigned BLANK_TIMER = 0;
void blank_timer_poke();
void unblank_screen();
void screen_blank(bool entering_graphics);
void blank_timer_setup();
void blank_step_run(); // the step the blank timer found due, in the console bottom half
int blank_mode_set(user_ptr<const u8> subcode);
void palette_apply(vc_record& vc);
void palette_reset(vc_record& vc);
int colour_map_set(user_ptr<const u8> map);
int colour_map_get(user_ptr<u8> map);
int console_font_op(vc_record& vc, console_font_request& request);

// --- Selection (selection.cpp) -----------------------------------------------------------------

extern unsigned selection_console;
extern int selection_start, selection_end;
void selection_clear();
int selection_load_word_table(user_ptr<const u8> request);
