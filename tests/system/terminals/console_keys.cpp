// Keys typed on the rig reach the foreground console's input through the key maps.
// @builtin console_rig --wrap=_Z15early_tty_setupmm --wrap=_Z20console_unimap_setupv

#include "runtime/signals.h"
#include "support/console_screen.h"

namespace {

namespace key {
constexpr u8 q = 16, e = 18, x = 45, apostrophe = 40, left_shift = 42, alt = 56, caps_lock = 58;
constexpr u8 two = 3, c = 46, control = 29, altgr = 100, f2 = 60;
constexpr u8 f1 = 59, hold = 70, keypad_5 = 76, keypad_6 = 77, up = 103;
constexpr u8 a = 30, o = 24, space = 57, enter = 28, num_lock = 69, pause_break = 101;
constexpr u8 page_up = 104, page_down = 109, left = 105, right = 106;
constexpr u8 keypad_0 = 82, keypad_1 = 79, keypad_2 = 80, keypad_3 = 81, keypad_4 = 75;
constexpr u8 keypad_7 = 71, keypad_8 = 72, keypad_9 = 73, keypad_point = 83, keypad_plus = 78;
constexpr u8 keypad_minus = 74, keypad_star = 55, keypad_slash = 98, keypad_enter = 96;
constexpr u8 spare = 84, other_spare = 85; // no map gives them a symbol
} // namespace key

namespace table {
// Maps are numbered by the modifiers held, where shift adds 1 and control, used further down, adds
// 4.
constexpr u8 plain = 0, shift = 1;
}

// The keypad's digits 0 to 9.
constexpr u8 keypad_digit[10] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};
constexpr u16 dead_acute = 0x0401;
constexpr u8 caps_led = 4, scroll_led = 1, num_led = 2;

// Key symbols as the key-entry request gives them: type << 8 | value.
namespace symbol {
constexpr u16 shift_lock = 0x0a00, sticky_shift = 0x0c00, dead_circumflex = 0x0d5e;
constexpr u16 last_console = 0x0206, caps_on = 0x020d, compose = 0x020e, secure_attention = 0x020f;
constexpr u16 spare_type_14 = 0x0e41, spare_type_15 = 0x0f41;
// The exclusive or gives 0xd0ac, whose high byte 0xd0 is far above the last type, 15.
constexpr u16 euro_sign = 0x20ac ^ 0xf000; // a character above the key types, in Unicode mode
} // namespace symbol

// Gives a key another symbol in one map, for a scope.
class key_symbol {
public:
    // Reads the old symbol into entry_ before setting the new one. A refused request fails the
    // test, so the keyboard must already be in a mode that accepts value.
    key_symbol(int tty, u8 map, u8 key, u16 value) : tty_(tty), entry_{map, key, 0}
    {
        CHECK_EQ(sys::ioctl(tty_, console_request::get_key_entry, &entry_), 0);
        kbentry changed{map, key, value};
        CHECK_EQ(sys::ioctl(tty_, console_request::set_key_entry, &changed), 0);
    }
    // Puts the old symbol back through the same descriptor, which must still be open: declare the
    // object after the keyboard or descriptor it uses.
    ~key_symbol() { sys::ioctl(tty_, console_request::set_key_entry, &entry_); }

private:
    int tty_;
    kbentry entry_;
};

// A rig and its foreground console, with the console set up so that each key can be read at once.
// Presses go in through screen.rig, and what they put comes out of screen.tty.
struct keyboard {
    console_screen screen;

    keyboard()
    {
        // Raw, so that characters arrive without an Enter; not blocking, so that a key that puts
        // nothing does not hang the test. The last call drops input left over from before.
        make_raw(screen.tty);
        sys::fcntl(screen.tty, F_SETFL, O_NONBLOCK);
        receive(screen.tty);
    }

    // Taps the keys in order, waits for their characters to arrive and returns them. With no keys
    // it collects what earlier presses have put.
    std::string typed(std::initializer_list<u8> keys)
    {
        for (u8 k : keys)
            tap(screen.rig, k);
        sleep_ms(20);
        std::string got = receive(screen.tty);
        // A read that fails, as it does when nothing is waiting, gives a text starting with
        // "<error", which counts as no input.
        return got.starts_with("<error") ? "" : got;
    }

    u8 leds() const { return ask<u8>(screen.tty, console_request::get_leds); }
};

} // namespace

TEST_CASE(letters_follow_caps_lock_and_shift)
{
    keyboard board;
    CHECK_EQ(board.typed({key::q}), "q");
    CHECK_EQ(board.typed({key::caps_lock, key::q}), "Q");
    CHECK_EQ(board.leds(), caps_led);
    press(board.screen.rig, key::left_shift);
    CHECK_EQ(board.typed({key::q}), "q");
    press(board.screen.rig, key::left_shift, false);
    // Caps Lock is a toggle kept by the keyboard, not by this object, so it is turned off again
    // for the next case.
    CHECK_EQ(board.typed({key::caps_lock, key::q}), "q");
    CHECK_EQ(board.leds(), 0);
}

TEST_CASE(cursor_and_function_keys_send_their_strings)
{
    keyboard board;
    CHECK_EQ(board.typed({key::up}), "\033[A");
    board.screen.write("\033[?1h");
    CHECK_EQ(board.typed({key::up}), "\033OA");
    board.screen.write("\033[?1l");
    CHECK_EQ(board.typed({key::f1}), "\033[[A");
}

TEST_CASE(alt_and_the_keypad_spell_a_code)
{
    keyboard board;
    press(board.screen.rig, key::alt);
    tap(board.screen.rig, key::keypad_6);
    tap(board.screen.rig, key::keypad_5);
    // Nothing is put while alt is down; its release puts 6 * 10 + 5, which is 65, an A.
    CHECK_EQ(board.typed({}), "");
    press(board.screen.rig, key::alt, false);
    CHECK_EQ(board.typed({}), "A");

    // However many digits, the code keeps to what is put: 100000000065 is 65 in the low byte.
    auto spelt = [&board](std::string_view digits) {
        press(board.screen.rig, key::alt);
        for (char digit : digits)
            tap(board.screen.rig, keypad_digit[digit - '0']);
        press(board.screen.rig, key::alt, false);
        return board.typed({});
    };
    CHECK_EQ(spelt("100000000065"), "A");
    // Twenty nines are 10^20 - 1, and 10^20 is a multiple of 256, so the low byte is 0xff however
    // often a 32-bit sum wrapped.
    CHECK_EQ(spelt("99999999999999999999"), "\xff");
    CHECK_EQ(
        sys::ioctl(board.screen.tty, console_request::set_keyboard_mode, keyboard_mode::unicode),
        0);
    // In Unicode mode the whole code counts, put as UTF-8: 233 is U+00E9 in two bytes, 8364 is
    // U+20AC in three.
    CHECK_EQ(spelt("233"), "\xc3\xa9");
    CHECK_EQ(spelt("8364"), "\xe2\x82\xac");
    CHECK_EQ(
        sys::ioctl(board.screen.tty, console_request::set_keyboard_mode, keyboard_mode::translate),
        0);
}

TEST_CASE(each_modifier_has_its_map)
{
    keyboard board;
    int rig = board.screen.rig;
    press(rig, key::control);
    CHECK_EQ(board.typed({key::c}), "\x03");
    // Control stays down from here until alt alone is tested, so the maps tried are control,
    // control with shift, and control with alt.
    press(rig, key::left_shift);
    CHECK_EQ(board.typed({key::c}), "\x03");
    press(rig, key::left_shift, false);
    press(rig, key::alt);
    CHECK_EQ(board.typed({key::c}), "\033\x03");
    descriptor second{open_console(2)};
    tap(rig, key::f2);
    sleep_ms(20);
    CHECK_EQ(ask<vt_stat>(board.screen.tty, console_request::get_state).active, 2);
    tap(rig, key::f1);
    sleep_ms(20);
    CHECK_EQ(ask<vt_stat>(board.screen.tty, console_request::get_state).active, 1);
    press(rig, key::control, false);
    CHECK_EQ(board.typed({key::c}), "\033c");
    press(rig, key::alt, false);
    press(rig, key::altgr);
    CHECK_EQ(board.typed({key::two}), "@");
    press(rig, key::altgr, false);
}

TEST_CASE(a_dead_key_combines_with_the_next)
{
    keyboard board;
    kbentry entry{0, key::apostrophe, 0};
    REQUIRE_EQ(sys::ioctl(board.screen.tty, console_request::get_key_entry, &entry), 0);
    u16 apostrophe = entry.value;
    entry.value = dead_acute;
    REQUIRE_EQ(sys::ioctl(board.screen.tty, console_request::set_key_entry, &entry), 0);
    CHECK_EQ(board.typed({key::apostrophe, key::e}), "\xe9");
    // No accented x exists, so both characters come out in turn.
    CHECK_EQ(board.typed({key::apostrophe, key::x}), "'x");
    entry.value = apostrophe;
    CHECK_EQ(sys::ioctl(board.screen.tty, console_request::set_key_entry, &entry), 0);
}

TEST_CASE(raw_mode_gives_scan_codes)
{
    keyboard board;
    CHECK_EQ(sys::ioctl(board.screen.tty, console_request::set_keyboard_mode, keyboard_mode::raw),
             0);
    CHECK_EQ(ask(board.screen.tty, console_request::get_keyboard_mode), keyboard_mode::raw);
    // The press of q, 16 or 0x10, and then its release with 0x80 added.
    CHECK_EQ(board.typed({key::q}), "\x10\x90");
    CHECK_EQ(
        sys::ioctl(board.screen.tty, console_request::set_keyboard_mode, keyboard_mode::medium_raw),
        0);
    CHECK_EQ(ask(board.screen.tty, console_request::get_keyboard_mode), keyboard_mode::medium_raw);
    CHECK_EQ(board.typed({key::q}), "\x10\x90");
    CHECK_EQ(
        sys::ioctl(board.screen.tty, console_request::set_keyboard_mode, keyboard_mode::translate),
        0);
    CHECK_EQ(board.typed({key::q}), "q");
}

TEST_CASE(the_hold_key_stops_output_and_lights_scroll_lock)
{
    keyboard board;
    board.typed({key::hold});
    CHECK_EQ(board.leds() & scroll_led, scroll_led);
    // The constructor made the terminal non-blocking, so a write to a stopped console returns at
    // once instead of waiting for the second press.
    CHECK_EQ(send(board.screen.tty, "x"), -EAGAIN);
    board.typed({key::hold});
    CHECK_EQ(board.leds() & scroll_led, 0);
    CHECK_EQ(send(board.screen.tty, "x"), 1);
}

TEST_CASE(a_released_key_is_pressed_anew)
{
    keyboard board;
    // Turns key repeat off. A tap includes the release, so two taps give two letters, but the
    // second of two presses without a release is a repeat and gives nothing.
    board.screen.write("\033[?8l");
    CHECK_EQ(board.typed({key::q, key::q}), "qq");
    press(board.screen.rig, key::q);
    press(board.screen.rig, key::q);
    CHECK_EQ(board.typed({}), "q");
    press(board.screen.rig, key::q, false);
    board.screen.write("\033[?8h");
}

TEST_CASE(leds_can_show_a_word_of_memory)
{
    keyboard board;
    CHECK_EQ(sys::ioctl(board.screen.rig, rig_request::set_led_word, 1), 0);
    rig_led_source source{0, 0, 1};
    CHECK_EQ(sys::ioctl(board.screen.rig, rig_request::led_source, &source), 0);
    sleep_ms(20);
    CHECK_EQ(board.leds(), scroll_led);
    CHECK_EQ(sys::ioctl(board.screen.rig, rig_request::set_led_word, 0), 0);
    CHECK_EQ(sys::ioctl(board.screen.rig, rig_request::led_source, &source), 0);
    sleep_ms(20);
    CHECK_EQ(board.leds(), 0);

    // A request for the LEDs shows its bits until the flags are asked for again.
    CHECK_EQ(sys::ioctl(board.screen.tty, console_request::set_leds, caps_led), 0);
    sleep_ms(20);
    CHECK_EQ(board.leds(), caps_led);
    // The value 0x100 has no LED bit, and ends the request: the LEDs show the lock flags again,
    // which are all off.
    CHECK_EQ(sys::ioctl(board.screen.tty, console_request::set_leds, 0x100), 0);
    sleep_ms(20);
    CHECK_EQ(board.leds(), 0);
}

TEST_CASE(a_key_can_ask_for_a_new_console)
{
    static volatile int asked;
    keyboard board;
    constexpr u16 spawn_key = 0x0212;
    constexpr u8 key_a = 30;
    constexpr int window_signal = SIGWINCH;
    kbentry entry{0, key_a, 0};
    REQUIRE_EQ(sys::ioctl(board.screen.tty, console_request::get_key_entry, &entry), 0);
    u16 letter = entry.value;
    // The handler goes in first: SIGWINCH is ignored by default, and the count would stay 0.
    handle_signal(window_signal, [](int) { asked = asked + 1; });
    CHECK_EQ(sys::ioctl(board.screen.tty, console_request::spawn_signal, SIGKILL), -EINVAL);
    CHECK_EQ(sys::ioctl(board.screen.tty, console_request::spawn_signal, window_signal), 0);
    entry.value = spawn_key;
    REQUIRE_EQ(sys::ioctl(board.screen.tty, console_request::set_key_entry, &entry), 0);
    tap(board.screen.rig, key_a);
    CHECK_EQ(asked, 1);
    entry.value = letter;
    CHECK_EQ(sys::ioctl(board.screen.tty, console_request::set_key_entry, &entry), 0);
}

TEST_CASE(waiting_for_a_key)
{
    keyboard board;
    CHECK_EQ(sys::ioctl(board.screen.rig, rig_request::key, key::q | 0x100), 0);
    CHECK_EQ(sys::ioctl(board.screen.rig, rig_request::wait_keypress), 0);
    CHECK_EQ(sys::ioctl(board.screen.rig, rig_request::key, key::q), 0);
    sleep_ms(30);
}

TEST_CASE(the_keypad_follows_num_lock_and_the_application_mode)
{
    keyboard board;
    int rig = board.screen.rig;
    // Without num lock the keypad moves the cursor and edits.
    CHECK_EQ(board.typed({key::keypad_8, key::keypad_2, key::keypad_4, key::keypad_6}),
             "\033[A\033[B\033[D\033[C");
    CHECK_EQ(board.typed({key::keypad_7, key::keypad_9, key::keypad_0, key::keypad_1}),
             "\033[1~\033[5~\033[2~\033[4~");
    CHECK_EQ(board.typed({key::keypad_3, key::keypad_point, key::keypad_5}),
             "\033[6~\033[3~\033[G");
    CHECK_EQ(board.typed({key::keypad_plus, key::keypad_minus, key::keypad_star, key::keypad_slash,
                          key::keypad_enter}),
             "+-*/\r");
    board.screen.write("\033[?1h");
    CHECK_EQ(board.typed({key::keypad_8}), "\033OA");
    board.screen.write("\033[?1l");

    CHECK_EQ(board.typed({key::num_lock}), "");
    CHECK_EQ(board.leds(), num_led);
    CHECK_EQ(board.typed({key::keypad_7, key::keypad_8, key::keypad_5, key::keypad_point}), "785.");

    // The application keypad has strings of its own, except with shift held; Num Lock too.
    board.screen.write("\033=");
    CHECK_EQ(board.typed({key::keypad_8, key::keypad_enter, key::keypad_plus}),
             "\033Ox\033OM\033Ol");
    // Shift gives the digit even in application mode, as Num Lock is still on from above; the bare
    // Num Lock then turns it off.
    press(rig, key::left_shift);
    CHECK_EQ(board.typed({key::keypad_8}), "8");
    CHECK_EQ(board.typed({key::num_lock}), ""); // the bare Num Lock of the shift map
    CHECK_EQ(board.leds(), 0);
    press(rig, key::left_shift, false);
    // Without shift the key sends its application string and leaves the lock alone, so the LED
    // stays dark.
    CHECK_EQ(board.typed({key::num_lock}), "\033OP");
    CHECK_EQ(board.leds(), 0);
    board.screen.write("\033>");

    // In CR/LF mode both Enters add a line feed.
    board.screen.write("\033[20h");
    CHECK_EQ(board.typed({key::keypad_enter, key::enter}), "\r\n\r\n");
    board.screen.write("\033[20l");
    CHECK_EQ(board.typed({key::enter}), "\r");
}

TEST_CASE(locks_hold_and_sticky_keys_last_one_key)
{
    keyboard board;
    int tty = board.screen.tty;
    {
        // The lock's own release is looked up in the map it selected, so it is in both.
        key_symbol lock{tty, table::plain, key::spare, symbol::shift_lock};
        key_symbol unlock{tty, table::shift, key::spare, symbol::shift_lock};
        CHECK_EQ(board.typed({key::spare, key::q, key::q}), "QQ");
        CHECK_EQ(board.typed({key::spare, key::q}), "q");
    }
    {
        key_symbol sticky{tty, table::plain, key::spare, symbol::sticky_shift};
        key_symbol released{tty, table::shift, key::spare, symbol::sticky_shift};
        // A sticky shift is used up by the first key, so only the first q is a capital.
        CHECK_EQ(board.typed({key::spare, key::q, key::q}), "Qq");
        CHECK_EQ(board.typed({key::spare, key::spare, key::q}), "q"); // pressed twice: off again
    }
}

TEST_CASE(dead_keys_by_character_compose_and_enter)
{
    keyboard board;
    int tty = board.screen.tty;
    // The accent is held until the next key: e joins it as 0xea, space gives the accent alone, a
    // second press puts one accent and no more is held, and x or Enter follow as themselves.
    key_symbol dead{tty, table::plain, key::spare, symbol::dead_circumflex};
    key_symbol compose{tty, table::plain, key::other_spare, symbol::compose};
    CHECK_EQ(board.typed({key::spare, key::e}), "\xea");
    CHECK_EQ(board.typed({key::spare, key::space}), "^");
    CHECK_EQ(board.typed({key::spare, key::spare, key::x}), "^x");
    CHECK_EQ(board.typed({key::spare, key::enter}), "^\r");
    // After the compose key two characters make one: a and e give 0xe6, o and a give 0xe5.
    CHECK_EQ(board.typed({key::other_spare, key::a, key::e}), "\xe6");
    CHECK_EQ(board.typed({key::other_spare, key::o, key::a}), "\xe5");
}

TEST_CASE(unicode_symbols_are_put_as_utf8)
{
    keyboard board;
    int tty = board.screen.tty;
    kbentry euro{table::plain, key::spare, symbol::euro_sign};
    CHECK_EQ(sys::ioctl(tty, console_request::set_key_entry, &euro), -EINVAL);
    // Must come before key_symbol, whose constructor needs the request to succeed; the same symbol
    // was refused a moment ago.
    CHECK_EQ(sys::ioctl(tty, console_request::set_keyboard_mode, keyboard_mode::unicode), 0);
    {
        key_symbol symbol{tty, table::plain, key::spare, symbol::euro_sign};
        CHECK_EQ(board.typed({key::spare, key::q}), "\xe2\x82\xacq");
        kbentry read{table::plain, key::spare, 0};
        CHECK_EQ(sys::ioctl(tty, console_request::get_key_entry, &read), 0);
        CHECK_EQ(read.value, symbol::euro_sign);
        CHECK_EQ(sys::ioctl(tty, console_request::set_keyboard_mode, keyboard_mode::translate), 0);
        CHECK_EQ(sys::ioctl(tty, console_request::get_key_entry, &read), 0);
        CHECK_EQ(read.value, 0x200); // no symbol to show outside Unicode mode
        // The mode limits which symbols can be set or shown, not what a key already set puts: it
        // is still UTF-8.
        CHECK_EQ(board.typed({key::spare}), "\xe2\x82\xac");
        // Back to Unicode mode before symbol goes out of scope, so that its old entry is put back
        // in the mode it was read in.
        CHECK_EQ(sys::ioctl(tty, console_request::set_keyboard_mode, keyboard_mode::unicode), 0);
    }
    {
        // Symbols of the two types above the last put nothing, and use up a sticky key as any
        // other key does.
        kbentry spare{table::plain, key::other_spare, symbol::spare_type_14};
        CHECK_EQ(sys::ioctl(tty, console_request::set_keyboard_mode, keyboard_mode::translate), 0);
        CHECK_EQ(sys::ioctl(tty, console_request::set_key_entry, &spare), -EINVAL);
        CHECK_EQ(sys::ioctl(tty, console_request::set_keyboard_mode, keyboard_mode::unicode), 0);
        key_symbol sticky{tty, table::plain, key::spare, symbol::sticky_shift};
        key_symbol released{tty, table::shift, key::spare, symbol::sticky_shift};
        for (u16 spare_type : {symbol::spare_type_14, symbol::spare_type_15}) {
            key_symbol plain{tty, table::plain, key::other_spare, spare_type};
            // The sticky shift makes this key look in the shift map, so the symbol is needed there
            // too. It uses the shift up, and the q that follows is small.
            key_symbol shifted{tty, table::shift, key::other_spare, spare_type};
            CHECK_EQ(board.typed({key::other_spare}), "", "%#x", spare_type);
            CHECK_EQ(board.typed({key::spare, key::other_spare, key::q}), "q", "%#x", spare_type);
        }
    }
    CHECK_EQ(sys::ioctl(tty, console_request::set_keyboard_mode, keyboard_mode::translate), 0);
}

TEST_CASE(special_keys_break_lock_report_and_scroll)
{
    keyboard board;
    int rig = board.screen.rig;
    // Built by length, since a literal "\0" would compare as an empty string.
    CHECK_EQ(board.typed({key::pause_break}), std::string(1, '\0'));
    {
        key_symbol caps_on{board.screen.tty, table::plain, key::spare, symbol::caps_on};
        // Unlike Caps Lock this symbol only turns the lock on, so pressing it twice leaves it on.
        CHECK_EQ(board.typed({key::spare, key::spare}), "");
        CHECK_EQ(board.leds(), caps_led);
        CHECK_EQ(board.typed({key::q}), "Q");
        CHECK_EQ(board.typed({key::caps_lock}), "");
        CHECK_EQ(board.leds(), 0);
    }

    // Emptied so that the two reports found below can only come from these keys: shift with the
    // hold key for memory, control with it for the tasks.
    clear_kernel_log();
    press(rig, key::left_shift);
    tap(rig, key::hold);
    press(rig, key::left_shift, false);
    press(rig, key::control);
    tap(rig, key::hold);
    press(rig, key::control, false);
    CHECK_CONTAINS(kernel_log(), "Mem-info:");
    CHECK_CONTAINS(kernel_log(), "  task             PC");

    // Shift with Page Up and Page Down scrolls back and forth by half a screen, and takes the
    // selection away.
    board.screen.write("\033cselected");
    CHECK_EQ(select_cells(board.screen.tty, 1, 1, 8, 1, selection_mode::by_character), 0);
    CHECK_EQ(board.screen.cell(0, 0) >> 8, 0x70);
    // Reading the log empties it, so only the scrolls from here on are counted. On 25 rows half a
    // screen is 12, giving -12 and then 12.
    board.screen.log();
    press(rig, key::left_shift);
    tap(rig, key::page_up);
    tap(rig, key::page_down);
    press(rig, key::left_shift, false);
    std::vector<int> scrolled;
    for (const rig_log_entry& entry : board.screen.log())
        if (entry.call == rig_call::scroll_delta)
            scrolled.push_back(int(entry.arguments[0]));
    const int half = int(board.screen.rows() / 2);
    CHECK(scrolled == std::vector<int>({-half, half}), "%zu scrolls", scrolled.size());
    CHECK_EQ(board.screen.cell(0, 0), 0x0700 | 's');
}

// A key without a symbol counts the modifiers afresh from the keys held down, as the plain map
// names them: a shift that only another map made of a key is dropped.
TEST_CASE(a_key_without_a_symbol_recounts_the_modifiers)
{
    keyboard board;
    int rig = board.screen.rig;
    constexpr u8 control_map = 4;
    constexpr u16 shift_symbol = 0x0700;
    key_symbol shift_with_control{board.screen.tty, control_map, key::spare, shift_symbol};
    press(rig, key::control);
    // With control down the control map makes the spare key a shift, and the press counts it.
    // Releasing control leaves that shift, so q is a capital until the other spare key forces the
    // recount, in which the plain map names no shift.
    press(rig, key::spare);
    press(rig, key::control, false);
    CHECK_EQ(board.typed({key::q}), "Q");
    CHECK_EQ(board.typed({key::other_spare, key::q}), "q");
    press(rig, key::spare, false);
}

TEST_CASE(keys_step_through_the_consoles)
{
    keyboard board;
    int rig = board.screen.rig;
    // Frees unused consoles, so that stepping meets only 1 and, once opened, 2.
    CHECK_EQ(sys::ioctl(board.screen.tty, console_request::deallocate, 0), 0);
    descriptor second{open_console(2)};
    auto active = [&board] {
        // The switch is made a little after the key, so the state is read only after a wait.
        sleep_ms(20);
        return ask<vt_stat>(board.screen.tty, console_request::get_state).active;
    };
    press(rig, key::alt);
    tap(rig, key::right);
    CHECK_EQ(active(), 2);
    tap(rig, key::right); // past the last allocated console, round to the first
    CHECK_EQ(active(), 1);
    tap(rig, key::left);
    CHECK_EQ(active(), 2);
    press(rig, key::alt, false);
    // The symbol goes to the console shown before, so repeated presses alternate between 1 and 2,
    // ending on 1.
    key_symbol last{board.screen.tty, table::plain, key::spare, symbol::last_console};
    tap(rig, key::spare);
    CHECK_EQ(active(), 1);
    tap(rig, key::spare);
    CHECK_EQ(active(), 2);
    tap(rig, key::spare);
    CHECK_EQ(active(), 1);
}

// The secure attention key kills whatever holds the foreground console's terminal, and gives the
// console back its automatic switching, translating keyboard and palette, even from raw mode.
TEST_CASE(the_secure_attention_key_frees_the_console)
{
    constexpr s16 user_signal = 16;
    // No keyboard object here: it would hold console 1 open in this process, and the attention key
    // would kill the test with the child.
    descriptor rig{open_rig()};
    descriptor second{open_console(2)};
    int ready[2];
    REQUIRE_EQ(sys::pipe(ready), 0);
    // Only the child opens console 1. It takes over switching, sets raw mode and a white entry,
    // and then sends one byte; the parent waits for that byte, so the key is not pressed before
    // everything is changed.
    pid_t holder = spawn([&] {
        descriptor one{open_console(1)};
        CHECK_EQ(control_switches(one, user_signal, user_signal), 0);
        CHECK_EQ(sys::ioctl(one, console_request::set_keyboard_mode, keyboard_mode::raw), 0);
        send(one, "\033]P1ffffff"); // palette entry 1 white
        send(ready[1], "x");
        for (;;)
            sleep_ms(1000);
    });
    char byte;
    CHECK_EQ(sys::read(ready[0], &byte, 1), 1);
    auto entry_1 = [&rig] {
        rig_state state = ask<rig_state>(rig, rig_request::get_state);
        return std::vector<u8>(state.palette + 3, state.palette + 6);
    };
    CHECK(entry_1() == std::vector<u8>({255, 255, 255}));
    {
        // Set through console 2, as console 1 must stay closed in this process until the holder is
        // dead.
        key_symbol attention{second, table::plain, key::spare, symbol::secure_attention};
        tap(rig, key::spare);
        CHECK_EQ(wait_for(holder), SIGKILL);
    }
    descriptor one{open_console(1)};
    CHECK_EQ(ask<vt_switch_mode>(one, console_request::get_switch_mode).mode, 0);
    CHECK_EQ(ask(one, console_request::get_keyboard_mode), keyboard_mode::translate);
    CHECK(entry_1() == std::vector<u8>({170, 0, 0})); // the default map's red
    sys::close(ready[0]);
    sys::close(ready[1]);
}

// Control, alt and delete: with restarts left to it, the first process hears of them.
TEST_CASE_IN_INIT(control_alt_delete_goes_to_the_first_process)
{
    constexpr u8 delete_key = 111;
    signal_set interrupt = signal_set::of(SIGINT);
    // Blocked first, so that the signal stays pending for the wait below instead of acting on the
    // first process.
    CHECK_EQ(sys::rt_sigprocmask(SIG_BLOCK, &interrupt, nullptr, sizeof interrupt), 0);
    // Must come before the keys are pressed: it turns the combination from a restart of the
    // machine into a SIGINT for the first process.
    CHECK_EQ(
        sys::reboot(REBOOT_MAGIC_1, REBOOT_MAGIC_2C, reboot_command::ctrl_alt_del_signals, nullptr),
        0);
    descriptor rig{open_rig()};
    press(rig, key::control);
    press(rig, key::alt);
    tap(rig, delete_key);
    press(rig, key::alt, false);
    press(rig, key::control, false);
    constexpr time_span at_once{};
    // A zero time only looks for a signal that is already pending, and takes it, so that
    // unblocking SIGINT delivers nothing.
    CHECK_EQ(sys::rt_sigtimedwait(&interrupt, nullptr, &at_once, sizeof interrupt), SIGINT);
    CHECK_EQ(sys::rt_sigprocmask(SIG_UNBLOCK, &interrupt, nullptr, sizeof interrupt), 0);
}
