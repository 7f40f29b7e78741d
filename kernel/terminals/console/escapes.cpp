// The escape-sequence parser: control characters and sequences, one byte at a time. The commands
// that end a control sequence are in csi_commands.cpp.
//
// All state lives in the console's record, so a sequence may be split across writes.

#include "console_core.h"

#include <algorithm>

namespace {

namespace state {
// Held in parser_state between bytes. Apart from normal, only parameters and palette last for more
// than one byte, control characters aside.
constexpr u32 normal = 0, escape = 1, csi = 2, parameters = 3, function_key = 5;
constexpr u32 hash = 6, set_g0 = 7, set_g1 = 8, percent = 9, operating = 11, palette = 12;
} // namespace state

constexpr u32 LAST_PARAMETER = vc_record::parameter_count - 1;
constexpr unsigned TAB_COLUMNS = vc_record::tab_words * 32;
constexpr unsigned TAB_SPACING = 8;
constexpr u8 PALETTE_DIGITS = 7;

void carriage_return(vc_record& vc)
{
    // The address counts cells, so taking x off it gives the start of the row. The address and x,
    // y must be changed together.
    vc.cursor_address -= vc.x;
    vc.x = 0;
    vc.set(vc_mode::wrap_pending, false);
}

void reverse_line_feed(vc_record& vc)
{
    // Only a cursor exactly on the top margin scrolls the region. Anywhere else it moves up one
    // row, and on row 0 it stays put.
    if (vc.y == vc.top) {
        scroll_region_down(vc, vc.top, vc.bottom, 1);
    } else if (vc.y > 0) {
        --vc.y;
        vc.cursor_address -= vc.cols;
    }
    vc.set(vc_mode::wrap_pending, false);
}

bool tab_stop_at(const vc_record& vc, unsigned column)
{
    return column < TAB_COLUMNS && (vc.tab_stops[column / 32] >> (column % 32) & 1);
}

void horizontal_tab(vc_record& vc)
{
    // Goes back to the start of the row, finds the new column, then adds it again. With stops
    // every 8 columns, column 3 leads to 8; on an 80-column console, column 75 leads to 79, the
    // last one.
    vc.cursor_address -= vc.x;
    while (vc.x < vc.cols - 1) {
        ++vc.x;
        if (tab_stop_at(vc, vc.x))
            break;
    }
    vc.cursor_address += vc.x;
}

// The state that ESC and `c` lead to: the rest of a longer sequence, or none.
u32 state_after_escape(u8 c)
{
    switch (c) {
    case '[':
        return state::csi;
    case ']':
        return state::operating;
    case '%':
        return state::percent;
    case '(':
        return state::set_g0;
    case ')':
        return state::set_g1;
    case '#':
        return state::hash;
    default:
        return state::normal;
    }
}

void after_escape(tty_record* tty, vc_record& vc, u8 c)
{
    // Set before the command runs: a one-byte command thereby ends the sequence, while a longer
    // one waits for its next byte.
    vc.parser_state = state_after_escape(c);
    switch (c) {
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
        return respond_to_host(DEVICE_ATTRIBUTES, tty);
    case '7':
        return cursor_save(vc);
    case '8':
        return cursor_restore(vc);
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
    constexpr u16 attribute_bits = 0xff00;
    // The erase cell is borrowed so that the erase fills the screen with E. The blank must be put
    // back afterwards, or later erases would write E as well.
    vc.erase_cell = static_cast<u16>((vc.erase_cell & attribute_bits) | 'E');
    erase_in_display(vc, ERASE_ALL);
    vc.erase_cell = static_cast<u16>((vc.erase_cell & attribute_bits) | ' ');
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
    // A new set takes effect at once only if it belongs to the half in use; otherwise it waits
    // until shift_set selects it. An unknown letter leaves the set unchanged.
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
    // Any other character abandons the sequence. The palette is untouched then, as it is written
    // only after the seventh digit.
    if (digit < 0) {
        vc.parser_state = state::normal;
        return;
    }
    vc.parameters[vc.parameter_index++] = static_cast<u32>(digit);
    if (vc.parameter_index < PALETTE_DIGITS)
        return;
    // The first digit is the entry, and each later pair makes one byte. The digits 1FF8000 give 1,
    // 15, 15, 8, 0, 0, 0, so palette bytes 3 to 5 become 255, 128 and 0.
    const u32* p = vc.parameters;
    u8* entry = &vc.palette[3 * p[0]];
    entry[0] = static_cast<u8>(16 * p[1] + p[2]);
    entry[1] = static_cast<u8>(16 * p[3] + p[4]);
    entry[2] = static_cast<u8>(16 * p[5] + p[6]);
    palette_apply(vc);
    vc.parser_state = state::normal;
}

void backspace(vc_record& vc)
{
    // At column 0 nothing happens: a backspace does not go back to the row above.
    if (vc.x) {
        --vc.x;
        --vc.cursor_address;
        vc.set(vc_mode::wrap_pending, false);
    }
}

// Shift out (`g1`) and shift in.
void shift_set(vc_record& vc, bool g1)
{
    // Must come before the reload, which chooses between the two sets by this flag.
    vc.set(vc_mode::g1_selected, g1);
    translation_reload(vc);
    vc.set(vc_mode::display_controls, g1);
}

// Control characters act in every state of the parser. Returns whether `c` was one.
bool control_character(vc_record& vc, u8 c)
{
    switch (c) {
    case 0:
    case 127:
        return true;
    case 7:
        // A duration of 0 silences the bell.
        if (vc.bell_duration)
            sound_maker(vc.bell_pitch, vc.bell_duration);
        return true;
    case 8:
        backspace(vc);
        return true;
    case 9:
        horizontal_tab(vc);
        return true;
    case 10:
    case 11:
    case 12:
        // Vertical tab and form feed act as line feeds too, and with the crlf flag on they also
        // return to column 0.
        line_feed(vc);
        if (kbd_of(vc).flag(kbd_state::crlf))
            carriage_return(vc);
        return true;
    case 13:
        carriage_return(vc);
        return true;
    case 14:
    case 15:
        shift_set(vc, c == 14);
        return true;
    case 24:
    // CAN and SUB abandon a sequence wherever it stands, while ESC below begins a new one.
    case 26:
        vc.parser_state = state::normal;
        return true;
    case 27:
        vc.parser_state = state::escape;
        return true;
    // 155 is the single-byte form of ESC [, so the escape state is skipped.
    case 155:
        vc.parser_state = state::csi;
        return true;
    default:
        return false;
    }
}

void collect_parameter(tty_record* tty, vc_record& vc, u8 c)
{
    // At the last parameter a semicolon no longer separates: it falls through and ends the
    // sequence as its command byte. This keeps the index inside the array.
    if (c == ';' && vc.parameter_index < LAST_PARAMETER) {
        ++vc.parameter_index;
        return;
    }
    if (c >= '0' && c <= '9') {
        // Builds the number in decimal, so 4 followed by 2 gives 42. The arithmetic is unsigned
        // and wraps if the number is too long.
        vc.parameters[vc.parameter_index] = vc.parameters[vc.parameter_index] * 10 + (c - '0');
        return;
    }
    vc.parser_state = state::normal;
    // The byte that ended the parameters is itself the command, and the mark noted in
    // begin_parameters decides which table of commands it belongs to.
    if (vc.has(vc_mode::private_mark))
        csi_private_command(vc, c);
    else
        csi_command(tty, vc, c);
}

void clear_parameters(vc_record& vc)
{
    // Parameters that the sequence leaves out therefore read as 0.
    std::ranges::fill(vc.parameters, 0U);
    vc.parameter_index = 0;
}

// The byte after CSI: ESC [ [ begins a function key's echo, which is skipped; ESC [ ? a private
// sequence; anything else is the first byte of the parameters.
void begin_parameters(tty_record* tty, vc_record& vc, u8 c)
{
    clear_parameters(vc);
    vc.parser_state = state::parameters;
    if (c == '[') {
        vc.parser_state = state::function_key;
        return;
    }
    vc.set(vc_mode::private_mark, c == '?');
    // This byte may already be the command: ESC [ H has no parameters and runs from here.
    if (c != '?')
        collect_parameter(tty, vc, c);
}

// ESC ] P begins a palette entry, ESC ] R resets the palette.
void operating_command(vc_record& vc, u8 c)
{
    vc.parser_state = state::normal;
    if (c == 'P') {
        clear_parameters(vc);
        vc.parser_state = state::palette;
    } else if (c == 'R') {
        palette_reset(vc);
    }
}

// ESC % @ leaves UTF-8, ESC % G and ESC % 8 enter it.
void select_encoding(vc_record& vc, u8 c)
{
    vc.parser_state = state::normal;
    if (c == '@')
        vc.set(vc_mode::utf8, false);
    else if (c == 'G' || c == '8')
        vc.set(vc_mode::utf8, true);
}

} // namespace

void set_tab_stop(vc_record& vc, unsigned column, bool on)
{
    if (column >= TAB_COLUMNS)
        return;
    // Each column has one bit in an array of 32-bit words; column 40 is bit 8 of word 1.
    u32 bit = 1U << (column % 32);
    vc.tab_stops[column / 32] =
        on ? vc.tab_stops[column / 32] | bit : vc.tab_stops[column / 32] & ~bit;
}

void line_feed(vc_record& vc)
{
    // The bottom margin is one past the region's last row. A cursor below the region does not
    // scroll it and stops on the last row of the screen.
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
    vc.translation =
        translation_select(vc.has(vc_mode::g1_selected) ? vc.g1_set : vc.g0_set, vc.number);
}

void console_control_char(tty_record* tty, vc_record& vc, u8 c)
{
    // Control characters come first, so one inside a sequence acts at once and the sequence goes
    // on. A carriage return between the 4 and the 2 of ESC [ 42 m moves the cursor and still
    // leaves 42. Only those that set the parser state break it off.
    if (control_character(vc, c))
        return;
    switch (vc.parser_state) {
    case state::escape:
        return after_escape(tty, vc, c);
    case state::csi:
        return begin_parameters(tty, vc, c);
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
        return select_encoding(vc, c);
    case state::operating:
        return operating_command(vc, c);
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
    // The saved flags share a word with the current ones. Their old values are cleared first,
    // because the new ones are only ORed in.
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
    // Needs the restored sets and selection flag, so it has to follow them.
    translation_reload(vc);
    refresh_attributes(vc);
    vc.set(vc_mode::wrap_pending, false);
}

void terminal_reset(vc_record& vc, bool clear)
{
    vc.top = 0;
    // One past the last row, so the scrolling region is the whole screen.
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
    // Column 0 gets no stop; columns 8, 16, 24 and so on do, as far as the bitmap reaches.
    for (unsigned column = TAB_SPACING; column < TAB_COLUMNS; column += TAB_SPACING)
        set_tab_stop(vc, column, true);
    vc.bell_pitch = DEFAULT_BELL_PITCH;
    vc.bell_duration = DEFAULT_BELL_TICKS;
    cursor_goto(vc, 0, 0);
    // Saved last, so that ESC 8 without an earlier ESC 7 goes to the top left with the default
    // attributes instead of some older state.
    cursor_save(vc);
    if (clear)
        erase_in_display(vc, ERASE_ALL);
}

void respond_to_host(const char* text, tty_record* tty)
{
    if (!tty)
        return;
    // The reply becomes input of the terminal, as if it had been typed, and is pushed once when
    // complete. A zero byte ends it.
    for (; *text; ++text)
        console_input_store(*tty, static_cast<u8>(*text));
    console_input_push(*tty);
}

void mouse_report(tty_record* tty, unsigned button, unsigned column, unsigned row)
{
    // The offsets lift each value out of the control characters, and positions count from 1.
    // Button 0 at column 9, row 4 gives ESC [ M, then a space, * and %.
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
    // Reports 0, no reporting, while the foreground console is not allocated.
    return vc_is_allocated(foreground_console) ? foreground_vc().mouse_reporting() : 0;
}
