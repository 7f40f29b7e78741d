// Key events: from a scan code through the key maps to input, special functions and modifiers.
//
// `handle_scancode` runs in the keyboard driver's interrupt. It only records what the console
// bottom half is to do (switches, the blank poke, scroll-back) and queues input pushes; nothing is
// drawn here.

#include "../tty_core.h"
#include "console_core.h"
#include "core/printk.h"
#include "core/reboot.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "cpu_board/board_devices.h"
#include "cpu_board/memory_report.h"
#include "terminals/random.h"

namespace {

constexpr unsigned SHIFT_KEYS = 9;
// Acts as shift (modifier 0) and, when pressed, also turns caps lock off.
constexpr u8 CAPS_SHIFT = 8;
constexpr u8 KEY_RELEASED = 0x80;
constexpr u16 FIRST_KEY_SYMBOL = 0xf000;
constexpr unsigned KEY_TYPE_SHIFT = 7, KEY_TYPE_STICKY = 12, KEY_TYPE_LETTER = 11;
constexpr unsigned KEY_TYPE_SPECIAL = 2;
constexpr unsigned SPECIAL_FUNCTIONS = 20;
constexpr unsigned SECURE_ATTENTION = 15;
constexpr unsigned LEDS = 3;
constexpr u8 ENTER_STRING = 14;
constexpr u32 NUMERIC_PAD_BITS = 0xffff; // what a numeric-pad character can put
constexpr unsigned ESCAPE = 0x1b;

const char dead_characters[] = "`'^~\",";
const char keypad_characters[] = "0123456789+-*/\r,.?()";
// Parallel to the keypad characters, by the same value: 0 is '0' in one and 'p' in the other, sent
// as ESC O p.
const char keypad_application[] = "pqrstuvwxylSRQMnnmPQ";
const char cursor_characters[] = "BDCA";

// Counts, not flags, as two keys may carry one modifier: with both controls down, releasing one
// must leave control held.
unsigned shift_key_counts[SHIFT_KEYS];
u32 keys_down[8];
u8 pending_diacritic;
bool compose_pending;
// The character code being typed on the keypad, or -1 when there is none, since 0 is a code too.
int numeric_pad_char = -1;
bool key_repeat;
bool key_up;
// This and `tty` are set anew by every scan code for the foreground console, and the handlers
// below work on them.
kbd_state* kbd;
tty_record* tty;
u8 led_state_shown = 0xff;
u8 led_request_state;
wait_head keypress_wait_queue;

// A word that drives one LED: lit while a bit of the mask is set in it. The pointer is kept, so
// the word has to outlive its registration.
struct led_source {
    bool valid;
    const u32* word;
    u32 mask;
};
led_source led_sources[LEDS];

bool key_is_down(u8 key)
{
    return keys_down[key / 32] >> (key % 32) & 1;
}

void mark_key(u8 key, bool down)
{
    u32 bit = 1U << (key % 32);
    keys_down[key / 32] = down ? keys_down[key / 32] | bit : keys_down[key / 32] & ~bit;
}

void put_char(u8 c)
{
    wake_sleepers(keypress_wait_queue);
    if (!tty)
        return;
    console_input_store(*tty, c);
    console_input_push(*tty);
}

void put_string(const char* text)
{
    wake_sleepers(keypress_wait_queue);
    if (!tty)
        return;
    for (; *text; ++text)
        console_input_store(*tty, static_cast<u8>(*text));
    console_input_push(*tty);
}

void put_utf8(u16 c)
{
    // A u16 needs three bytes at most. For 0xe9 the two-byte form gives 0xc3 0xa9.
    if (c < 0x80) {
        put_char(static_cast<u8>(c));
    } else if (c < 0x800) {
        put_char(static_cast<u8>(0xc0 | c >> 6));
        put_char(static_cast<u8>(0x80 | (c & 0x3f)));
    } else {
        put_char(static_cast<u8>(0xe0 | c >> 12));
        put_char(static_cast<u8>(0x80 | (c >> 6 & 0x3f)));
        put_char(static_cast<u8>(0x80 | (c & 0x3f)));
    }
}

void app_key(char key, bool mode)
{
    char text[] = {'\033', mode ? 'O' : '[', key, 0};
    put_string(text);
}

u8 combine_diacritic(u8 c)
{
    // With '`' pending, 'e' gives 0xe8, a space or a second '`' gives the '`' alone, and 'x',
    // which has no entry, puts '`' at once and comes back to be put after it.
    u8 d = pending_diacritic;
    pending_diacritic = 0;
    for (unsigned i = 0; i < accent_count; ++i)
        if (accent_table[i].diacritic == d && accent_table[i].base == c)
            return accent_table[i].result;
    if (c == ' ' || c == d)
        return d;
    put_char(d);
    return c;
}

void dead_key(u8 c)
{
    if (key_up)
        return;
    // A dead key on a pending diacritic leaves the combination pending.
    pending_diacritic = pending_diacritic ? combine_diacritic(c) : c;
}

void put_function_string(unsigned function)
{
    if (const u8* text = function_strings.strings[function])
        put_string(reinterpret_cast<const char*>(text));
}

void request_console(int console)
{
    wanted_console = console;
    console_bh_mark();
}

// The special functions.
void spec_null()
{
    // Reached from holes in the maps, so a press there brings the modifiers back in line with the
    // keys marked down.
    kbd_compute_shift_state();
}

void spec_enter()
{
    if (pending_diacritic)
        put_char(std::exchange(pending_diacritic, 0));
    put_char('\r');
    if (kbd->flag(kbd_state::crlf))
        put_char('\n');
}

void spec_show_registers() {}

void spec_send_break()
{
    if (!tty)
        return;
    console_input_store(*tty, 0, tty_input::line_break);
    console_input_push(*tty);
}

void spec_last_console()
{
    request_console(static_cast<int>(previous_console));
}

void spec_caps_toggle()
{
    // A held key toggles once, as its repeats are passed over.
    if (!key_repeat)
        kbd->set_led(kbd_state::led_caps, !kbd->led(kbd_state::led_caps));
}

void spec_bare_num()
{
    if (!key_repeat)
        kbd->set_led(kbd_state::led_num, !kbd->led(kbd_state::led_num));
}

void spec_num()
{
    if (kbd->flag(kbd_state::app_keypad))
        app_key('P', true);
    else
        spec_bare_num();
}

void spec_hold()
{
    if (key_repeat || !tty)
        return;
    if (tty->stopped)
        tty_start_output(*tty);
    else
        tty_stop_output(*tty);
}

void spec_scroll_forward()
{
    scrollback_down_request(0);
}

void spec_scroll_back()
{
    scrollback_up_request(0);
}

void spec_caps_on()
{
    if (!key_repeat)
        kbd->set_led(kbd_state::led_caps, true);
}

void spec_compose()
{
    compose_pending = true;
}

// The console's state, its palette among it, is reset by the console bottom half: a task that
// changes it holds that bottom half off, and the display is drawn only from there.
void spec_secure_attention()
{
    if (tty)
        do_SAK(*tty);
    if (vc_is_allocated(foreground_console)) {
        state_reset_console = static_cast<int>(foreground_console);
        console_bh_mark();
    }
}

void step_console(int step)
{
    int n = static_cast<int>(foreground_console);
    // If no other console is allocated, the last try comes back to the foreground one. Adding
    // MAX_CONSOLES keeps the remainder from going negative: from 0, a step of -1 gives the last
    // console.
    for (unsigned tries = 0; tries < MAX_CONSOLES; ++tries) {
        n = (n + step + static_cast<int>(MAX_CONSOLES)) % static_cast<int>(MAX_CONSOLES);
        if (vc_is_allocated(static_cast<unsigned>(n)))
            break;
    }
    request_console(n);
}

void spec_prev_console()
{
    step_console(-1);
}

void spec_next_console()
{
    step_console(1);
}

void spec_spawn_console()
{
    if (spawn_pid && kill_proc(spawn_pid, spawn_signal, sent_by::kernel))
        spawn_pid = 0;
}

void spec_reboot()
{
    ctrl_alt_del_action();
}

using function_handler = void (*)();
// Indexed by the value of a type 2 symbol, so the order is part of the key maps: 0xf20c is entry
// 12, the reboot.
constexpr function_handler special_functions[SPECIAL_FUNCTIONS] = {
    spec_null,         spec_enter,        spec_show_registers, show_memory_report,
    show_task_states,  spec_send_break,   spec_last_console,   spec_caps_toggle,
    spec_num,          spec_hold,         spec_scroll_forward, spec_scroll_back,
    spec_reboot,       spec_caps_on,      spec_compose,        spec_secure_attention,
    spec_prev_console, spec_next_console, spec_spawn_console,  spec_bare_num,
};

// The handlers of the key types.
void key_self(u8 value)
{
    if (key_up)
        return;
    if (pending_diacritic)
        value = combine_diacritic(value);
    if (compose_pending) {
        compose_pending = false;
        pending_diacritic = value;
        return;
    }
    put_char(value);
}

void do_fn(u8 value)
{
    if (!key_up)
        put_function_string(value);
}

void key_special(u8 value)
{
    if (key_up || value >= SPECIAL_FUNCTIONS)
        return;
    // In the raw modes the reader interprets the keys itself, and only secure attention still
    // acts.
    if (kbd->raw_modes() && value != SECURE_ATTENTION)
        return;
    special_functions[value]();
}

bool shift_held()
{
    return shift_state & (1U << 0 | 1U << 4 | 1U << 5);
}

void key_pad(u8 value)
{
    if (key_up)
        return;
    // Three meanings in order: application sequences, unless shift is held; with num lock off,
    // cursor and function strings; else the character.
    if (kbd->flag(kbd_state::app_keypad) && !shift_held()) {
        app_key(keypad_application[value], true);
        return;
    }
    if (!kbd->led(kbd_state::led_num)) {
        switch (value) {
        case 0:
            return put_function_string(21);
        case 1:
            return put_function_string(23);
        case 3:
            return put_function_string(25);
        case 7:
            return put_function_string(20);
        case 9:
            return put_function_string(24);
        case 2:
            return app_key('B', kbd->flag(kbd_state::cursor_keys));
        case 4:
            return app_key('D', kbd->flag(kbd_state::cursor_keys));
        case 6:
            return app_key('C', kbd->flag(kbd_state::cursor_keys));
        case 8:
            return app_key('A', kbd->flag(kbd_state::cursor_keys));
        case 5:
            return app_key('G', kbd->flag(kbd_state::app_keypad));
        case 15:
        case 16:
            return put_function_string(22);
        default:
            break;
        }
    }
    put_char(static_cast<u8>(keypad_characters[value]));
    if (value == ENTER_STRING && kbd->flag(kbd_state::crlf))
        put_char('\n');
}

void key_dead(u8 value)
{
    dead_key(static_cast<u8>(dead_characters[value]));
}

void key_dead2(u8 value)
{
    dead_key(value);
}

void key_console(u8 value)
{
    if (!key_up)
        request_console(value);
}

void key_cursor(u8 value)
{
    if (!key_up)
        app_key(cursor_characters[value], kbd->flag(kbd_state::cursor_keys));
}

void key_shift(u8 value)
{
    // A repeat would count one held key twice, and its single release would leave the modifier
    // set.
    if (key_repeat)
        return;
    if (value == CAPS_SHIFT) {
        value = 0;
        if (!key_up)
            kbd->set_led(kbd_state::led_caps, false);
    }
    u32 before = shift_state;
    if (key_up) {
        // A release without a counted press, as after a recount, must not take the count below
        // zero.
        if (shift_key_counts[value])
            --shift_key_counts[value];
    } else {
        ++shift_key_counts[value];
    }
    if (shift_key_counts[value])
        shift_state |= 1U << value;
    else
        shift_state &= ~(1U << value);
    // Letting go of a modifier ends a typed code: alt held, 6 and 5 on the keypad, alt released
    // puts 65, 'A'. Releasing one of two held keys with the same modifier leaves the state as it
    // was and does not end it.
    if (key_up && shift_state != before && numeric_pad_char != -1) {
        if (kbd->mode() == kbd_state::unicode)
            put_utf8(static_cast<u16>(numeric_pad_char));
        else
            put_char(static_cast<u8>(numeric_pad_char));
        numeric_pad_char = -1;
    }
}

void key_meta(u8 value)
{
    if (key_up)
        return;
    // For 'a' this is ESC and 'a', else the single byte 0xe1.
    if (kbd->flag(kbd_state::meta_escape)) {
        put_char(ESCAPE);
        put_char(value);
    } else {
        put_char(static_cast<u8>(value | 0x80));
    }
}

void key_ascii(u8 value)
{
    if (key_up)
        return;
    // Values 0 to 9 are decimal digits, 10 to 25 hexadecimal ones from 0 to 15: 2, 3, 3 gives 233,
    // and 14 followed by 19 gives 0x49.
    int base = 10, digit = value;
    if (value >= 10) {
        base = 16;
        digit = value - 10;
    }
    // Only the low 16 bits are ever put (the low byte outside Unicode mode), so the sum keeps to
    // them however many digits are typed.
    u32 sum = numeric_pad_char == -1 ? 0 : static_cast<u32>(numeric_pad_char) * base;
    numeric_pad_char = static_cast<int>((sum + digit) & NUMERIC_PAD_BITS);
}

void key_lock(u8 value)
{
    if (!key_up && !key_repeat)
        kbd->lock ^= static_cast<u8>(1U << value);
}

// Letters do not get here: translation turns their type into 0 before the call.
void do_lowercase(u8)
{
    printk("<3>keyboard: do_lowercase was called - impossible\n");
}

void key_sticky_lock(u8 value)
{
    key_shift(value);
    if (key_up || key_repeat)
        return;
    kbd->sticky ^= static_cast<u8>(1U << value);
    // When no map exists for the combined state, the other sticky modifiers are dropped and just
    // this one stays.
    if (!key_map_table[kbd->lock ^ kbd->sticky])
        kbd->sticky = static_cast<u8>(1U << value);
}

void key_ignore(u8) {}

using key_handler = void (*)(u8 value);
// Indexed by symbol type. A type is a symbol's high byte less 0xf0, so 16 entries cover every
// value.
constexpr key_handler key_types[16] = {
    key_self,        do_fn,     key_special, key_pad,    key_dead, key_console,
    key_cursor,      key_shift, key_meta,    key_ascii,  key_lock, do_lowercase,
    key_sticky_lock, key_dead2, key_ignore,  key_ignore,
};

// Whether a repeated press should act.
bool repeat_allowed()
{
    // Without local echo, a repeat acts only while the driver's buffer is empty, so repeats do not
    // pile up faster than the output drains.
    return kbd->flag(kbd_state::auto_repeat) && tty &&
           (tty->local_mode(ECHO) || tty->call_driver(&tty_driver_ops::chars_in_buffer) == 0);
}

void translate_key(u8 key_code)
{
    // A lock inverts its modifier: shift held with shift locked takes the plain map again.
    u32 state = (shift_state | kbd->sticky) ^ kbd->lock;
    const u16* map = key_map_table[state & 0xff];
    // No map for this combination, such as shift with AltGr (3) in the built-in set: the key does
    // nothing, and the state is recounted in case it was wrong.
    if (!map) {
        kbd_compute_shift_state();
        kbd->sticky = 0;
        return;
    }
    u16 symbol = map[key_code];
    if (symbol < FIRST_KEY_SYMBOL) {
        if (!key_up && (kbd->mode() == kbd_state::translate || kbd->mode() == kbd_state::unicode))
            put_utf8(symbol);
        return;
    }
    unsigned type = (symbol >> 8) - 0xf0;
    // Modifiers are followed even in the raw modes, so the state is right when the console leaves
    // them.
    if (kbd->raw_modes() && type != KEY_TYPE_SPECIAL && type != KEY_TYPE_SHIFT)
        return;
    // Caps lock swaps the shift bit, for letters alone: plain 'a' is then read from the shift map
    // as 'A', and with shift held from the plain map as 'a'.
    if (type == KEY_TYPE_LETTER) {
        type = 0;
        if (kbd->led(kbd_state::led_caps))
            if (const u16* other = key_map_table[(state ^ 1) & 0xff])
                symbol = other[key_code];
    }
    key_types[type](static_cast<u8>(symbol));
    // A sticky key leaves the others sticking, so several can gather before the key they apply to.
    if (type != KEY_TYPE_STICKY)
        kbd->sticky = 0;
}

void keyboard_bottom_half()
{
    kbd_state& state = kbd_states[foreground_console];
    u8 leds;
    // Mode 1 shows the bits asked for; mode 2 starts from the console's own flags and lets each
    // registered source override its LED; otherwise the flags show alone.
    if (state.led_mode() == 1) {
        leds = led_request_state;
    } else {
        leds = state.led_flags();
        if (state.led_mode() == 2)
            for (unsigned i = 0; i < LEDS; ++i)
                if (led_sources[i].valid) {
                    if (*led_sources[i].word & led_sources[i].mask)
                        leds |= static_cast<u8>(1U << i);
                    else
                        leds &= static_cast<u8>(~(1U << i));
                }
    }
    if (leds != led_state_shown) {
        led_state_shown = leds;
        board_kbd_set_leds(leds);
    }
}

} // namespace

u32 shift_state;
pid_t spawn_pid;
int spawn_signal;

void handle_scancode(u8 scan_code, bool down)
{
    poke_blank_pending = true;
    console_bh_mark();
    add_keyboard_randomness(static_cast<u8>(scan_code | (down ? 0 : KEY_RELEASED)));

    tty = console_terminals[foreground_console];
    // Without driver data the terminal is passed over: characters are dropped, but modifiers and
    // locks still work.
    if (tty && !tty->driver_data)
        tty = nullptr;
    kbd = &kbd_states[foreground_console];

    // Put before translation, so a raw reader also gets codes the board cannot translate.
    if (kbd->mode() == kbd_state::raw)
        put_char(static_cast<u8>(scan_code | (down ? 0 : KEY_RELEASED)));

    u8 key_code;
    if (!board_kbd_translate(scan_code, key_code, kbd->mode() == kbd_state::raw) || !key_code)
        return;

    key_up = !down;
    {
        interrupt_guard masked;
        if (key_up) {
            key_repeat = false;
            // A release of a key not marked down is put to the board, and when it answers 0 the
            // event goes on as a press.
            if (!key_is_down(key_code))
                key_up = board_kbd_unexpected_up(key_code) != 0;
            mark_key(key_code, false);
        } else {
            key_repeat = key_is_down(key_code);
            mark_key(key_code, true);
        }
    }

    if (kbd->mode() == kbd_state::medium_raw)
        put_char(static_cast<u8>(key_code | (key_up ? KEY_RELEASED : 0)));
    if (kbd->mode() == kbd_state::raw && key_code >= KEYS_PER_MAP)
        return;
    if (key_code >= KEYS_PER_MAP)
        return; // no map has such a key
    // Comes after the raw codes are put, so raw readers see the repeats all the same.
    if (!key_up && key_repeat && !repeat_allowed())
        return;

    // The LEDs follow the lock flags only if the bottom half hears of a change.
    kbd_state* state = kbd;
    u8 leds_before = state->leds, locks_before = state->lock;
    translate_key(key_code);
    if (state->leds != leds_before || state->lock != locks_before)
        kbd_bh_mark();
}

void kbd_compute_shift_state()
{
    // Rebuilt from nothing but the keys marked down: with codes 29 and 97 both down in the
    // built-in plain map, the count of modifier 2 becomes 2 and the state 4.
    shift_state = 0;
    for (unsigned& count : shift_key_counts)
        count = 0;
    const u16* plain = key_map_table[0];
    if (!plain)
        return;
    for (unsigned key = 0; key < KEYS_PER_MAP; ++key) {
        if (!key_is_down(static_cast<u8>(key)))
            continue;
        u16 symbol = plain[key];
        unsigned type = (symbol >> 8) - 0xf0;
        if (symbol < FIRST_KEY_SYMBOL || (type != KEY_TYPE_SHIFT && type != KEY_TYPE_STICKY))
            continue;
        u8 value = static_cast<u8>(symbol);
        if (value == CAPS_SHIFT)
            value = 0;
        if (value < SHIFT_KEYS) {
            ++shift_key_counts[value];
            shift_state |= 1U << value;
        }
    }
}

u8 kbd_get_led_state()
{
    return led_state_shown;
}

void kbd_set_led_state(kbd_state& state, unsigned bits)
{
    // Anything above 0xff gives the LEDs back to the console's flags.
    if (bits <= 0xff) {
        led_request_state = static_cast<u8>(bits);
        state.set_led_mode(1);
    } else {
        state.set_led_mode(0);
    }
    kbd_bh_mark();
}

void kbd_register_led_source(unsigned console, unsigned led, const u32* word, u32 mask)
{
    if (console >= MAX_CONSOLES)
        return;
    // An LED number out of range takes this console out of the sources' mode and back to its
    // flags.
    if (led >= LEDS) {
        kbd_states[console].set_led_mode(0);
        return;
    }
    // The sources are shared by all consoles; only the mode is set for the one named.
    led_sources[led] = {.valid = true, .word = word, .mask = mask};
    kbd_states[console].set_led_mode(2);
    kbd_bh_mark();
}

int kbd_set_keycode(unsigned scan_code, unsigned key_code)
{
    return board_kbd_set_keycode(scan_code, key_code);
}

int kbd_get_keycode(unsigned scan_code)
{
    return board_kbd_get_keycode(scan_code);
}

void kbd_wait_keypress()
{
    // Ends when a key puts a character or a string, not on every key press.
    sleep_on(keypress_wait_queue);
}

void kbd_bh_mark()
{
    bh_raise(bottom_half::keyboard);
}

BOOT_CODE int keyboard_init()
{
    constexpr u8 initial_modes = kbd_state::auto_repeat | kbd_state::meta_escape;
    for (kbd_state& state : kbd_states)
        state = {.modes = initial_modes};
    // The maps, strings and wait queue are ready before the board is started, so a key that
    // arrives at once finds them.
    key_maps_init();
    function_strings_init();
    wait_head_init(keypress_wait_queue);
    board_kbd_init();
    bh_install(bottom_half::keyboard, keyboard_bottom_half);
    kbd_bh_mark();
    return 0;
}

kbd_state kbd_states[MAX_CONSOLES];
