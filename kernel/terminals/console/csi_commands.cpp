// The commands that end a control sequence (ESC [ or CSI, then parameters, then a final byte).
//
// The parser of escapes.cpp has collected the parameters into the console's record: they are
// unsigned, and each is compared against its bounds before any arithmetic. Runs from the console's
// write path with the console bottom half held off; nothing here sleeps.

#include "console_core.h"
#include "lib/format.h"

#include <algorithm>

namespace {

constexpr u32 MAX_BLANK_MINUTES = 60;
constexpr u32 TICKS_A_MINUTE = 60 * HZ;
constexpr u8 NORMAL_INTENSITY = 1, BOLD = 2, HALF_BRIGHT = 0;
constexpr u32 BELL_LIMIT_MS = 2000;
constexpr u32 MS_A_TICK = 1000 / HZ;
constexpr int COORDINATE_LIMIT = 0xffff;
constexpr u32 LAST_COLOUR = 15;
constexpr u8 FOREGROUND = 0x0f, BACKGROUND = 0xf0; // of a colour byte
constexpr unsigned BACKGROUND_SHIFT = 4;

const char status_ok[] = "\033[0n";

int clamped(s64 value)
{
    return static_cast<int>(std::clamp<s64>(value, -1, COORDINATE_LIMIT));
}

void erase_in_line(vc_record& vc, u32 how)
{
    switch (how) {
    case ERASE_FROM_CURSOR:
        clear_cells(vc, vc.cursor_address, vc.cols - vc.x);
        break;
    case ERASE_TO_CURSOR:
        clear_cells(vc, vc.cursor_address - vc.x, vc.x + 1);
        break;
    case ERASE_ALL:
        clear_cells(vc, vc.cursor_address - vc.x, vc.cols);
        break;
    default:
        break;
    }
}

// Renditions 10-12 choose what the bytes mean, 38-49 and 30-47 the colours. Gives whether `p` was
// one of them.
bool select_map_or_colour(vc_record& vc, u32 p)
{
    switch (p) {
    case 10:
        translation_reload(vc);
        vc.set(vc_mode::display_controls, false);
        vc.set(vc_mode::toggle_meta, false);
        return true;
    case 11:
    case 12:
        vc.translation = translation_select(IBMPC_MAP, vc.number);
        vc.set(vc_mode::display_controls);
        vc.set(vc_mode::toggle_meta, p == 12);
        return true;
    case 38:
    case 39:
        vc.set(vc_mode::underline, p == 38);
        vc.colour = static_cast<u8>((vc.default_colour & FOREGROUND) | (vc.colour & BACKGROUND));
        return true;
    case 49:
        vc.colour = static_cast<u8>((vc.default_colour & BACKGROUND) | (vc.colour & FOREGROUND));
        return true;
    default:
        if (p >= 30 && p <= 37)
            vc.colour = static_cast<u8>(color_table[p - 30] | (vc.colour & BACKGROUND));
        else if (p >= 40 && p <= 47)
            vc.colour = static_cast<u8>((color_table[p - 40] << BACKGROUND_SHIFT) |
                                        (vc.colour & FOREGROUND));
        return p >= 30 && p <= 47;
    }
}

void select_attribute(vc_record& vc, u32 p)
{
    switch (p) {
    case 0:
        return default_attributes(vc);
    case 1:
        return vc.set_intensity(BOLD);
    case 2:
        return vc.set_intensity(HALF_BRIGHT);
    case 4:
        return vc.set(vc_mode::underline);
    case 5:
        return vc.set(vc_mode::blink);
    case 7:
        return vc.set(vc_mode::reverse);
    case 21:
    case 22:
        return vc.set_intensity(NORMAL_INTENSITY);
    case 24:
        return vc.set(vc_mode::underline, false);
    case 25:
        return vc.set(vc_mode::blink, false);
    case 27:
        return vc.set(vc_mode::reverse, false);
    default:
        return;
    }
}

void select_rendition(vc_record& vc)
{
    for (u32 i = 0; i <= vc.parameter_index; ++i) {
        if (!select_map_or_colour(vc, vc.parameters[i]))
            select_attribute(vc, vc.parameters[i]);
    }
    refresh_attributes(vc);
}

void set_private_mode(vc_record& vc, u32 mode, bool on)
{
    kbd_state& kbd = kbd_of(vc);
    switch (mode) {
    case 1:
        return kbd.set_flag(kbd_state::cursor_keys, on);
    case 3:
        return vc.set(vc_mode::wide, on);
    case 5:
        if (vc.has(vc_mode::reverse_screen) != on) {
            vc.set(vc_mode::reverse_screen, on);
            invert_cells(vc, 0, vc.buffer_size, false);
            refresh_attributes(vc);
        }
        return;
    case 6:
        vc.set(vc_mode::origin_mode, on);
        return cursor_goto_origin_relative(vc, 0, 0);
    case 7:
        return vc.set(vc_mode::auto_wrap, on);
    case 8:
        return kbd.set_flag(kbd_state::auto_repeat, on);
    case 9:
        return vc.set_mouse_reporting(on ? 1 : 0);
    case 25:
        return vc.set(vc_mode::cursor_visible, on);
    case 1000:
        return vc.set_mouse_reporting(on ? 2 : 0);
    default:
        return;
    }
}

void set_ansi_mode(vc_record& vc, u32 mode, bool on)
{
    switch (mode) {
    case 3:
        return vc.set(vc_mode::display_controls, on);
    case 4:
        return vc.set(vc_mode::insert, on);
    case 20:
        return kbd_of(vc).set_flag(kbd_state::crlf, on);
    default:
        return;
    }
}

void terminal_set_mode(vc_record& vc, bool on)
{
    for (u32 i = 0; i <= vc.parameter_index; ++i) {
        if (vc.has(vc_mode::private_mark))
            set_private_mode(vc, vc.parameters[i], on);
        else
            set_ansi_mode(vc, vc.parameters[i], on);
    }
}

void cursor_report(tty_record* tty, vc_record& vc)
{
    char text[32];
    bounded_writer out{text};
    unsigned row = vc.y - (vc.has(vc_mode::origin_mode) ? vc.top : 0);
    out.print("\033[%u;%uR", row + 1, vc.x + 1);
    respond_to_host(text, tty);
}

u32 minutes_to_ticks(u32 minutes)
{
    return std::min(minutes, MAX_BLANK_MINUTES) * TICKS_A_MINUTE;
}

// ESC [ 1 ; n ] and ESC [ 2 ; n ]: the colours that stand for underlining and half brightness;
// ESC [ 8 ]: the present colours become the defaults.
void set_colour_setting(vc_record& vc, u32 which, u32 colour)
{
    if (which == 8) {
        vc.default_colour = vc.attr;
        if (vc.high_font_mask)
            vc.default_colour = static_cast<u8>(vc.default_colour >> 1);
        default_attributes(vc);
        return refresh_attributes(vc);
    }
    if (!vc.can_do_colour() || colour > LAST_COLOUR)
        return;
    bool shown = which == 1 ? vc.has(vc_mode::underline) : vc.intensity() == HALF_BRIGHT;
    (which == 1 ? vc.underline_colour : vc.half_colour) = color_table[colour];
    if (shown)
        refresh_attributes(vc);
}

// ESC [ n ; m ]: the console's settings.
void settings_command(vc_record& vc)
{
    u32 argument = vc.parameters[1];
    bool given = vc.parameter_index >= 1;
    switch (vc.parameters[0]) {
    case 1:
    case 2:
    case 8:
        return set_colour_setting(vc, vc.parameters[0], argument);
    case 9:
        blank_interval = minutes_to_ticks(argument);
        return blank_timer_poke();
    case 10:
        vc.bell_pitch = given ? argument : DEFAULT_BELL_PITCH;
        return;
    case 11:
        vc.bell_duration =
            !given ? DEFAULT_BELL_TICKS : (argument < BELL_LIMIT_MS ? argument / MS_A_TICK : 0);
        return;
    case 12:
        if (argument >= 1 && argument <= MAX_CONSOLES && vc_is_allocated(argument - 1)) {
            wanted_console = static_cast<int>(argument - 1);
            console_bh_mark();
        }
        return;
    case 13:
        return blank_timer_poke();
    case 14:
        power_down_interval = minutes_to_ticks(argument);
        return;
    default:
        return;
    }
}

void set_scroll_region(vc_record& vc)
{
    u32 top = vc.parameters[0] ? vc.parameters[0] : 1;
    u32 bottom = vc.parameters[1] ? vc.parameters[1] : vc.rows;
    if (top < bottom && bottom <= vc.rows) {
        vc.top = top - 1;
        vc.bottom = bottom;
        cursor_goto_origin_relative(vc, 0, 0);
    }
}

// Gives whether `c` moves the cursor, after moving it. A count of 0 counts as 1, and positions
// count from 1.
bool move_cursor(vc_record& vc, u8 c)
{
    u32 p0 = vc.parameters[0], p1 = vc.parameters[1];
    s64 count = p0 ? p0 : 1;
    int x = static_cast<int>(vc.x), y = static_cast<int>(vc.y);
    int column = clamped(s64{p0 ? p0 - 1 : 0});
    switch (c) {
    case 'A':
        cursor_goto(vc, x, clamped(y - count));
        break;
    case 'B':
    case 'e':
        cursor_goto(vc, x, clamped(y + count));
        break;
    case 'C':
    case 'a':
        cursor_goto(vc, clamped(x + count), y);
        break;
    case 'D':
        cursor_goto(vc, clamped(x - count), y);
        break;
    case 'E':
        cursor_goto(vc, 0, clamped(y + count));
        break;
    case 'F':
        cursor_goto(vc, 0, clamped(y - count));
        break;
    case 'G':
    case '`':
        cursor_goto(vc, column, y);
        break;
    case 'd':
        cursor_goto_origin_relative(vc, x, column);
        break;
    case 'H':
    case 'f':
        cursor_goto_origin_relative(vc, clamped(s64{p1 ? p1 - 1 : 0}), column);
        break;
    default:
        return false;
    }
    return true;
}

// Gives whether `c` erases, inserts or deletes, after doing it. No count reaches past the row or
// the screen.
bool edit_screen(vc_record& vc, u8 c)
{
    u32 p0 = vc.parameters[0];
    u32 count = p0 ? p0 : 1;
    switch (c) {
    case 'J':
        erase_in_display(vc, p0);
        break;
    case 'K':
        erase_in_line(vc, p0);
        break;
    case 'L':
        scroll_region_down(vc, vc.y, vc.bottom, std::min(count, vc.rows - vc.y));
        vc.set(vc_mode::wrap_pending, false);
        break;
    case 'M':
        scroll_region_up(vc, vc.y, vc.bottom, std::min(count, vc.rows - vc.y));
        vc.set(vc_mode::wrap_pending, false);
        break;
    case 'P':
        delete_cells(vc, std::min(count, vc.cols - vc.x));
        break;
    case '@':
        insert_blank_cells(vc, std::min(count, vc.cols - vc.x));
        break;
    case 'X':
        clear_cells(vc, vc.cursor_address, std::min(count, vc.cols - vc.x));
        break;
    default:
        return false;
    }
    return true;
}

} // namespace

void erase_in_display(vc_record& vc, u32 how)
{
    switch (how) {
    case ERASE_FROM_CURSOR:
        clear_cells(vc, vc.cursor_address,
                    static_cast<unsigned>(vc.screen_end - vc.cursor_address));
        break;
    case ERASE_TO_CURSOR:
        clear_cells(vc, vc.origin, static_cast<unsigned>(vc.cursor_address - vc.origin) + 1);
        break;
    case ERASE_ALL:
        clear_cells(vc, vc.origin, vc.buffer_size / 2);
        break;
    default:
        break;
    }
}

void default_attributes(vc_record& vc)
{
    vc.set_intensity(NORMAL_INTENSITY);
    vc.set(vc_mode::underline, false);
    vc.set(vc_mode::reverse, false);
    vc.set(vc_mode::blink, false);
    vc.colour = vc.default_colour;
}

void csi_command(tty_record* tty, vc_record& vc, u8 c)
{
    if (move_cursor(vc, c) || edit_screen(vc, c))
        return;
    u32 p0 = vc.parameters[0];
    switch (c) {
    case 'h':
    case 'l':
        return terminal_set_mode(vc, c == 'h');
    case 'n':
        if (p0 == 5)
            respond_to_host(status_ok, tty);
        else if (p0 == 6)
            cursor_report(tty, vc);
        return;
    case 'c':
        if (p0 == 0)
            respond_to_host(DEVICE_ATTRIBUTES, tty);
        return;
    case 'g':
        if (p0 == 0)
            set_tab_stop(vc, vc.x, false);
        else if (p0 == 3)
            std::ranges::fill(vc.tab_stops, 0U);
        return;
    case 'm':
        return select_rendition(vc);
    case 'q':
        if (p0 <= 3)
            kbd_set_led_state(kbd_of(vc), p0 == 3 ? kbd_state::led_caps : p0);
        return;
    case 'r':
        return set_scroll_region(vc);
    case 's':
        return cursor_save(vc);
    case 'u':
        return cursor_restore(vc);
    case ']':
        return settings_command(vc);
    default:
        return;
    }
}

void csi_private_command(vc_record& vc, u8 c)
{
    switch (c) {
    case 'h':
    case 'l':
        return terminal_set_mode(vc, c == 'h');
    case 'c':
        vc.cursor_type = vc.parameters[0]
                             ? vc.parameters[0] | vc.parameters[1] << 8 | vc.parameters[2] << 16
                             : DEFAULT_CURSOR_TYPE;
        return;
    case 'm':
        selection_clear();
        vc.complement_mask = vc.parameters[0]
                                 ? static_cast<u16>(vc.parameters[0] << 8 | vc.parameters[1])
                                 : vc.saved_complement_mask;
        return;
    case 'n':
        return;
    default:
        return vc.set(vc_mode::private_mark, false);
    }
}
