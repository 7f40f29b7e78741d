// The escape-sequence parser: control characters, sequences and their commands, one byte at a time.
//
// All state lives in the console's record, so a sequence may be split across writes. Parameters are
// unsigned and are compared against their bounds before any arithmetic.

#include "console_core.h"
#include "lib/format.h"

#include <algorithm>

namespace {

namespace state {
constexpr u32 normal = 0, escape = 1, csi = 2, parameters = 3, function_key = 5;
constexpr u32 hash = 6, set_g0 = 7, set_g1 = 8, percent = 9, operating = 11, palette = 12;
} // namespace state

constexpr u32 LAST_PARAMETER = vc_record::parameter_count - 1;
constexpr unsigned TAB_COLUMNS = vc_record::tab_words * 32;
constexpr unsigned TAB_SPACING = 8;
constexpr unsigned DEFAULT_BELL_PITCH = 750;
constexpr unsigned DEFAULT_BELL_TICKS = 12;
constexpr u32 DEFAULT_CURSOR_TYPE = 2;
constexpr u32 MAX_BLANK_MINUTES = 60;
constexpr u32 TICKS_A_MINUTE = 60 * HZ;
constexpr u8 NORMAL_INTENSITY = 1, BOLD = 2, HALF_BRIGHT = 0;
constexpr u8 PALETTE_DIGITS = 7;
constexpr u32 BELL_LIMIT_MS = 2000;
constexpr u32 MS_A_TICK = 1000 / HZ;
constexpr int COORDINATE_LIMIT = 0xffff;

const char device_attributes[] = "\033[?6c";
const char status_ok[] = "\033[0n";

int clamped(s64 value)
{
    return static_cast<int>(std::clamp<s64>(value, -1, COORDINATE_LIMIT));
}

void carriage_return(vc_record& vc)
{
    vc.cursor_address -= vc.x;
    vc.x = 0;
    vc.set(vc_mode::wrap_pending, false);
}

void reverse_line_feed(vc_record& vc)
{
    if (vc.y == vc.top) {
        scroll_region_down(vc, vc.top, vc.bottom, 1);
    } else if (vc.y > 0) {
        --vc.y;
        vc.cursor_address -= vc.cols;
    }
    vc.set(vc_mode::wrap_pending, false);
}

const u16* table_of_selected_set(vc_record& vc)
{
    return translation_select(vc.has(vc_mode::g1_selected) ? vc.g1_set : vc.g0_set, vc.number);
}

void default_attributes(vc_record& vc)
{
    vc.set_intensity(NORMAL_INTENSITY);
    vc.set(vc_mode::underline, false);
    vc.set(vc_mode::reverse, false);
    vc.set(vc_mode::blink, false);
    vc.colour = vc.default_colour;
}

bool tab_stop_at(const vc_record& vc, unsigned column)
{
    return column < TAB_COLUMNS && (vc.tab_stops[column / 32] >> (column % 32) & 1);
}

void set_tab_stop(vc_record& vc, unsigned column, bool on)
{
    if (column >= TAB_COLUMNS)
        return;
    u32 bit = 1U << (column % 32);
    vc.tab_stops[column / 32] =
        on ? vc.tab_stops[column / 32] | bit : vc.tab_stops[column / 32] & ~bit;
}

void horizontal_tab(vc_record& vc)
{
    vc.cursor_address -= vc.x;
    while (vc.x < vc.cols - 1) {
        ++vc.x;
        if (tab_stop_at(vc, vc.x))
            break;
    }
    vc.cursor_address += vc.x;
}

void erase_in_display(vc_record& vc, u32 how)
{
    switch (how) {
    case 0:
        clear_cells(vc, vc.cursor_address,
                    static_cast<unsigned>(vc.screen_end - vc.cursor_address));
        break;
    case 1:
        clear_cells(vc, vc.origin, static_cast<unsigned>(vc.cursor_address - vc.origin) + 1);
        break;
    case 2:
        clear_cells(vc, vc.origin, vc.buffer_size / 2);
        break;
    default:
        break;
    }
}

void erase_in_line(vc_record& vc, u32 how)
{
    switch (how) {
    case 0:
        clear_cells(vc, vc.cursor_address, vc.cols - vc.x);
        break;
    case 1:
        clear_cells(vc, vc.cursor_address - vc.x, vc.x + 1);
        break;
    case 2:
        clear_cells(vc, vc.cursor_address - vc.x, vc.cols);
        break;
    default:
        break;
    }
}

void select_rendition(vc_record& vc)
{
    for (u32 i = 0; i <= vc.parameter_index; ++i) {
        u32 p = vc.parameters[i];
        switch (p) {
        case 0:
            default_attributes(vc);
            break;
        case 1:
            vc.set_intensity(BOLD);
            break;
        case 2:
            vc.set_intensity(HALF_BRIGHT);
            break;
        case 4:
            vc.set(vc_mode::underline);
            break;
        case 5:
            vc.set(vc_mode::blink);
            break;
        case 7:
            vc.set(vc_mode::reverse);
            break;
        case 10:
            vc.translation = table_of_selected_set(vc);
            vc.set(vc_mode::display_controls, false);
            vc.set(vc_mode::toggle_meta, false);
            break;
        case 11:
        case 12:
            vc.translation = translation_select(IBMPC_MAP, vc.number);
            vc.set(vc_mode::display_controls);
            vc.set(vc_mode::toggle_meta, p == 12);
            break;
        case 21:
        case 22:
            vc.set_intensity(NORMAL_INTENSITY);
            break;
        case 24:
            vc.set(vc_mode::underline, false);
            break;
        case 25:
            vc.set(vc_mode::blink, false);
            break;
        case 27:
            vc.set(vc_mode::reverse, false);
            break;
        case 38:
        case 39:
            vc.set(vc_mode::underline, p == 38);
            vc.colour = static_cast<u8>((vc.default_colour & 0x0f) | (vc.colour & 0xf0));
            break;
        case 49:
            vc.colour = static_cast<u8>((vc.default_colour & 0xf0) | (vc.colour & 0x0f));
            break;
        default:
            if (p >= 30 && p <= 37)
                vc.colour = static_cast<u8>(color_table[p - 30] | (vc.colour & 0xf0));
            else if (p >= 40 && p <= 47)
                vc.colour = static_cast<u8>((color_table[p - 40] << 4) | (vc.colour & 0x0f));
            break;
        }
    }
    refresh_attributes(vc);
}

void set_private_mode(vc_record& vc, u32 mode, bool on)
{
    kbd_state& kbd = kbd_of(vc);
    switch (mode) {
    case 1:
        kbd.set_flag(kbd_state::cursor_keys, on);
        break;
    case 3:
        vc.set(vc_mode::wide, on);
        break;
    case 5:
        if (vc.has(vc_mode::reverse_screen) != on) {
            vc.set(vc_mode::reverse_screen, on);
            invert_cells(vc, 0, vc.buffer_size, false);
            refresh_attributes(vc);
        }
        break;
    case 6:
        vc.set(vc_mode::origin_mode, on);
        cursor_goto_origin_relative(vc, 0, 0);
        break;
    case 7:
        vc.set(vc_mode::auto_wrap, on);
        break;
    case 8:
        kbd.set_flag(kbd_state::auto_repeat, on);
        break;
    case 9:
        vc.set_mouse_reporting(on ? 1 : 0);
        break;
    case 25:
        vc.set(vc_mode::cursor_visible, on);
        break;
    case 1000:
        vc.set_mouse_reporting(on ? 2 : 0);
        break;
    default:
        break;
    }
}

void set_ansi_mode(vc_record& vc, u32 mode, bool on)
{
    switch (mode) {
    case 3:
        vc.set(vc_mode::display_controls, on);
        break;
    case 4:
        vc.set(vc_mode::insert, on);
        break;
    case 20:
        kbd_of(vc).set_flag(kbd_state::crlf, on);
        break;
    default:
        break;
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

void settings_command(vc_record& vc)
{
    u32 argument = vc.parameters[1];
    bool given = vc.parameter_index >= 1;
    switch (vc.parameters[0]) {
    case 1:
        if (vc.can_do_colour() && argument <= 15) {
            vc.underline_colour = color_table[argument];
            if (vc.has(vc_mode::underline))
                refresh_attributes(vc);
        }
        break;
    case 2:
        if (vc.can_do_colour() && argument <= 15) {
            vc.half_colour = color_table[argument];
            if (vc.intensity() == HALF_BRIGHT)
                refresh_attributes(vc);
        }
        break;
    case 8:
        vc.default_colour = vc.attr;
        if (vc.high_font_mask)
            vc.default_colour = static_cast<u8>(vc.default_colour >> 1);
        default_attributes(vc);
        refresh_attributes(vc);
        break;
    case 9:
        blank_interval = minutes_to_ticks(argument);
        blank_timer_poke();
        break;
    case 10:
        vc.bell_pitch = given ? argument : DEFAULT_BELL_PITCH;
        break;
    case 11:
        vc.bell_duration =
            !given ? DEFAULT_BELL_TICKS : (argument < BELL_LIMIT_MS ? argument / MS_A_TICK : 0);
        break;
    case 12:
        if (argument >= 1 && argument <= MAX_CONSOLES && vc_is_allocated(argument - 1)) {
            wanted_console = static_cast<int>(argument - 1);
            console_bh_mark();
        }
        break;
    case 13:
        blank_timer_poke();
        break;
    case 14:
        power_down_interval = minutes_to_ticks(argument);
        break;
    default:
        break;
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

void private_command(tty_record*, vc_record& vc, u8 c)
{
    switch (c) {
    case 'h':
    case 'l':
        terminal_set_mode(vc, c == 'h');
        return;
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
        vc.set(vc_mode::private_mark, false);
        return;
    }
}

void command(tty_record* tty, vc_record& vc, u8 c)
{
    u32 p0 = vc.parameters[0], p1 = vc.parameters[1];
    u32 at_least_one = p0 ? p0 : 1;
    int x = static_cast<int>(vc.x), y = static_cast<int>(vc.y);
    switch (c) {
    case 'h':
    case 'l':
        terminal_set_mode(vc, c == 'h');
        return;
    case 'n':
        if (p0 == 5)
            respond_to_host(status_ok, tty);
        else if (p0 == 6)
            cursor_report(tty, vc);
        return;
    case 'A':
        return cursor_goto(vc, x, clamped(s64{y} - at_least_one));
    case 'B':
    case 'e':
        return cursor_goto(vc, x, clamped(s64{y} + at_least_one));
    case 'C':
    case 'a':
        return cursor_goto(vc, clamped(s64{x} + at_least_one), y);
    case 'D':
        return cursor_goto(vc, clamped(s64{x} - at_least_one), y);
    case 'E':
        return cursor_goto(vc, 0, clamped(s64{y} + at_least_one));
    case 'F':
        return cursor_goto(vc, 0, clamped(s64{y} - at_least_one));
    case 'G':
    case '`':
        return cursor_goto(vc, clamped(s64{p0 ? p0 - 1 : 0}), y);
    case 'd':
        return cursor_goto_origin_relative(vc, x, clamped(s64{p0 ? p0 - 1 : 0}));
    case 'H':
    case 'f':
        return cursor_goto_origin_relative(vc, clamped(s64{p1 ? p1 - 1 : 0}),
                                           clamped(s64{p0 ? p0 - 1 : 0}));
    case 'J':
        return erase_in_display(vc, p0);
    case 'K':
        return erase_in_line(vc, p0);
    case 'L':
        scroll_region_down(vc, vc.y, vc.bottom, std::min(at_least_one, vc.rows - vc.y));
        vc.set(vc_mode::wrap_pending, false);
        return;
    case 'M':
        scroll_region_up(vc, vc.y, vc.bottom, std::min(at_least_one, vc.rows - vc.y));
        vc.set(vc_mode::wrap_pending, false);
        return;
    case 'P':
        return delete_cells(vc, std::min(at_least_one, vc.cols - vc.x));
    case '@':
        return insert_blank_cells(vc, std::min(at_least_one, vc.cols - vc.x));
    case 'X':
        return clear_cells(vc, vc.cursor_address, std::min(at_least_one, vc.cols - vc.x));
    case 'c':
        if (p0 == 0)
            respond_to_host(device_attributes, tty);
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
        if (p0 < 3)
            kbd_set_led_state(kbd_of(vc), p0);
        else if (p0 == 3)
            kbd_set_led_state(kbd_of(vc), 4);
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

void after_escape(tty_record* tty, vc_record& vc, u8 c)
{
    vc.parser_state = state::normal;
    switch (c) {
    case '[':
        vc.parser_state = state::csi;
        return;
    case ']':
        vc.parser_state = state::operating;
        return;
    case '%':
        vc.parser_state = state::percent;
        return;
    case 'E':
        carriage_return(vc);
        return line_feed(vc);
    case 'M':
        return reverse_line_feed(vc);
    case 'D':
        return line_feed(vc);
    case 'H':
        return set_tab_stop(vc, vc.x, true);
    case 'Z':
        return respond_to_host(device_attributes, tty);
    case '7':
        return cursor_save(vc);
    case '8':
        return cursor_restore(vc);
    case '(':
        vc.parser_state = state::set_g0;
        return;
    case ')':
        vc.parser_state = state::set_g1;
        return;
    case '#':
        vc.parser_state = state::hash;
        return;
    case 'c':
        return terminal_reset(vc, true);
    case '>':
    case '=':
        return kbd_of(vc).set_flag(kbd_state::app_keypad, c == '=');
    default:
        return;
    }
}

void alignment_test(vc_record& vc)
{
    vc.erase_cell = static_cast<u16>((vc.erase_cell & 0xff00) | 'E');
    erase_in_display(vc, 2);
    vc.erase_cell = static_cast<u16>((vc.erase_cell & 0xff00) | ' ');
    if (vc.visible())
        redraw_screen(vc.number, false);
}

void select_set(vc_record& vc, u8 c, bool g1)
{
    u8& set = g1 ? vc.g1_set : vc.g0_set;
    switch (c) {
    case '0':
        set = GRAPHICS_MAP;
        break;
    case 'B':
        set = LATIN1_MAP;
        break;
    case 'U':
        set = IBMPC_MAP;
        break;
    case 'K':
        set = USER_MAP;
        break;
    default:
        break;
    }
    if (vc.has(vc_mode::g1_selected) == g1)
        vc.translation = translation_select(set, vc.number);
    vc.parser_state = state::normal;
}

int hex_digit(u8 c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void palette_digit(vc_record& vc, u8 c)
{
    int digit = hex_digit(c);
    if (digit < 0) {
        vc.parser_state = state::normal;
        return;
    }
    vc.parameters[vc.parameter_index++] = static_cast<u32>(digit);
    if (vc.parameter_index < PALETTE_DIGITS)
        return;
    const u32* p = vc.parameters;
    u8* entry = &vc.palette[3 * p[0]];
    entry[0] = static_cast<u8>(16 * p[1] + p[2]);
    entry[1] = static_cast<u8>(16 * p[3] + p[4]);
    entry[2] = static_cast<u8>(16 * p[5] + p[6]);
    palette_apply(vc);
    vc.parser_state = state::normal;
}

// Control characters act in every state of the parser. Returns whether `c` was one.
bool control_character(vc_record& vc, u8 c)
{
    switch (c) {
    case 0:
    case 127:
        return true;
    case 7:
        if (vc.bell_duration)
            sound_maker(vc.bell_pitch, vc.bell_duration);
        return true;
    case 8:
        if (vc.x) {
            --vc.x;
            --vc.cursor_address;
            vc.set(vc_mode::wrap_pending, false);
        }
        return true;
    case 9:
        horizontal_tab(vc);
        return true;
    case 10:
    case 11:
    case 12:
        line_feed(vc);
        if (kbd_of(vc).flag(kbd_state::crlf))
            carriage_return(vc);
        return true;
    case 13:
        carriage_return(vc);
        return true;
    case 14:
    case 15:
        vc.set(vc_mode::g1_selected, c == 14);
        vc.translation = table_of_selected_set(vc);
        vc.set(vc_mode::display_controls, c == 14);
        return true;
    case 24:
    case 26:
        vc.parser_state = state::normal;
        return true;
    case 27:
        vc.parser_state = state::escape;
        return true;
    case 155:
        vc.parser_state = state::csi;
        return true;
    default:
        return false;
    }
}

void collect_parameter(tty_record* tty, vc_record& vc, u8 c)
{
    if (c == ';' && vc.parameter_index < LAST_PARAMETER) {
        ++vc.parameter_index;
        return;
    }
    if (c >= '0' && c <= '9') {
        vc.parameters[vc.parameter_index] = vc.parameters[vc.parameter_index] * 10 + (c - '0');
        return;
    }
    vc.parser_state = state::normal;
    if (vc.has(vc_mode::private_mark))
        private_command(tty, vc, c);
    else
        command(tty, vc, c);
}

} // namespace

void line_feed(vc_record& vc)
{
    if (vc.y + 1 == vc.bottom) {
        scroll_region_up(vc, vc.top, vc.bottom, 1);
    } else if (vc.y < vc.rows - 1) {
        ++vc.y;
        vc.cursor_address += vc.cols;
    }
    vc.set(vc_mode::wrap_pending, false);
}

void translation_reload(vc_record& vc)
{
    vc.translation = table_of_selected_set(vc);
}

void console_control_char(tty_record* tty, vc_record& vc, u8 c)
{
    if (control_character(vc, c))
        return;
    switch (vc.parser_state) {
    case state::escape:
        return after_escape(tty, vc, c);
    case state::csi:
        std::ranges::fill(vc.parameters, 0U);
        vc.parameter_index = 0;
        vc.parser_state = state::parameters;
        if (c == '[') {
            vc.parser_state = state::function_key;
            return;
        }
        vc.set(vc_mode::private_mark, c == '?');
        if (c == '?')
            return;
        return collect_parameter(tty, vc, c);
    case state::parameters:
        return collect_parameter(tty, vc, c);
    case state::function_key:
        vc.parser_state = state::normal;
        return;
    case state::hash:
        vc.parser_state = state::normal;
        if (c == '8')
            alignment_test(vc);
        return;
    case state::set_g0:
    case state::set_g1:
        return select_set(vc, c, vc.parser_state == state::set_g1);
    case state::percent:
        vc.parser_state = state::normal;
        if (c == '@')
            vc.set(vc_mode::utf8, false);
        else if (c == 'G' || c == '8')
            vc.set(vc_mode::utf8, true);
        return;
    case state::operating:
        if (c == 'P') {
            std::ranges::fill(vc.parameters, 0U);
            vc.parameter_index = 0;
            vc.parser_state = state::palette;
            return;
        }
        if (c == 'R')
            palette_reset(vc);
        vc.parser_state = state::normal;
        return;
    case state::palette:
        return palette_digit(vc, c);
    default:
        vc.parser_state = state::normal;
        return;
    }
}

void cursor_save(vc_record& vc)
{
    vc.saved_x = vc.x;
    vc.saved_y = vc.y;
    u32 kept = vc.modes & ~(3U << vc_mode::saved_intensity_shift | vc_mode::saved_underline |
                            vc_mode::saved_blink | vc_mode::saved_reverse | vc_mode::saved_g1);
    kept |= vc.intensity() << vc_mode::saved_intensity_shift;
    kept |= vc.has(vc_mode::underline) ? vc_mode::saved_underline : 0;
    kept |= vc.has(vc_mode::blink) ? vc_mode::saved_blink : 0;
    kept |= vc.has(vc_mode::reverse) ? vc_mode::saved_reverse : 0;
    kept |= vc.has(vc_mode::g1_selected) ? vc_mode::saved_g1 : 0;
    vc.modes = kept;
    vc.saved_colour = vc.colour;
    vc.saved_g0 = vc.g0_set;
    vc.saved_g1 = vc.g1_set;
}

void cursor_restore(vc_record& vc)
{
    cursor_goto(vc, static_cast<int>(vc.saved_x), static_cast<int>(vc.saved_y));
    vc.set_intensity(vc.modes >> vc_mode::saved_intensity_shift & 3);
    vc.set(vc_mode::underline, vc.has(vc_mode::saved_underline));
    vc.set(vc_mode::blink, vc.has(vc_mode::saved_blink));
    vc.set(vc_mode::reverse, vc.has(vc_mode::saved_reverse));
    vc.set(vc_mode::g1_selected, vc.has(vc_mode::saved_g1));
    vc.colour = vc.saved_colour;
    vc.g0_set = vc.saved_g0;
    vc.g1_set = vc.saved_g1;
    translation_reload(vc);
    refresh_attributes(vc);
    vc.set(vc_mode::wrap_pending, false);
}

void terminal_reset(vc_record& vc, bool clear)
{
    vc.top = 0;
    vc.bottom = vc.rows;
    vc.parser_state = state::normal;
    vc.set(vc_mode::private_mark, false);
    vc.translation = translation_select(LATIN1_MAP, vc.number);
    vc.g0_set = LATIN1_MAP;
    vc.g1_set = GRAPHICS_MAP;
    vc.set(vc_mode::g1_selected, false);
    vc.set(vc_mode::wrap_pending, false);
    vc.set_mouse_reporting(0);
    vc.set(vc_mode::utf8, false);
    vc.utf8_count = 0;
    for (u32 off : {vc_mode::display_controls, vc_mode::toggle_meta, vc_mode::reverse_screen,
                    vc_mode::origin_mode, vc_mode::insert})
        vc.set(off, false);
    vc.set(vc_mode::auto_wrap);
    vc.set(vc_mode::cursor_visible);

    kbd_state& kbd = kbd_of(vc);
    kbd.lock = 0;
    kbd.sticky = 0;
    kbd.set_led_mode(0);
    kbd.set_led_flags(kbd.default_led_flags());
    kbd.set_flag(kbd_state::auto_repeat, true);
    for (u8 off : {kbd_state::cursor_keys, kbd_state::app_keypad, kbd_state::crlf})
        kbd.set_flag(off, false);
    kbd_bh_mark();

    vc.cursor_type = DEFAULT_CURSOR_TYPE;
    vc.complement_mask = vc.saved_complement_mask;
    default_attributes(vc);
    refresh_attributes(vc);
    std::ranges::fill(vc.tab_stops, 0U);
    for (unsigned column = TAB_SPACING; column < TAB_COLUMNS; column += TAB_SPACING)
        set_tab_stop(vc, column, true);
    vc.bell_pitch = DEFAULT_BELL_PITCH;
    vc.bell_duration = DEFAULT_BELL_TICKS;
    cursor_goto(vc, 0, 0);
    cursor_save(vc);
    if (clear)
        erase_in_display(vc, 2);
}

void respond_to_host(const char* text, tty_record* tty)
{
    if (!tty)
        return;
    for (; *text; ++text)
        console_input_store(*tty, static_cast<u8>(*text));
    console_input_push(*tty);
}

void mouse_report(tty_record* tty, unsigned button, unsigned column, unsigned row)
{
    char text[] = {'\033',
                   '[',
                   'M',
                   static_cast<char>(' ' + button),
                   static_cast<char>('!' + column),
                   static_cast<char>('!' + row),
                   0};
    respond_to_host(text, tty);
}

unsigned mouse_reporting_mode()
{
    return vc_is_allocated(foreground_console) ? foreground_vc().mouse_reporting() : 0;
}
