// Keys typed on the rig reach the foreground console's input through the key maps.
// @builtin console_rig --wrap=_Z15early_tty_setupmm --wrap=_Z20console_unimap_setupv

#include "runtime/signals.h"
#include "support/console_screen.h"

namespace {

namespace key {
constexpr u8 q = 16, e = 18, x = 45, apostrophe = 40, left_shift = 42, alt = 56, caps_lock = 58;
constexpr u8 two = 3, c = 46, control = 29, altgr = 100, f2 = 60;
constexpr u8 f1 = 59, hold = 70, keypad_5 = 76, keypad_6 = 77, up = 103;
} // namespace key

// The keypad's digits 0 to 9.
constexpr u8 keypad_digit[10] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};
constexpr u16 dead_acute = 0x0401;
constexpr u8 caps_led = 4, scroll_led = 1;

struct keyboard {
    console_screen screen;

    keyboard()
    {
        make_raw(screen.tty);
        sys::fcntl(screen.tty, F_SETFL, O_NONBLOCK);
        receive(screen.tty);
    }

    std::string typed(std::initializer_list<u8> keys)
    {
        for (u8 k : keys)
            tap(screen.rig, k);
        sleep_ms(20);
        std::string got = receive(screen.tty);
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
    CHECK_EQ(spelt("99999999999999999999"), "\xff");
    CHECK_EQ(
        sys::ioctl(board.screen.tty, console_request::set_keyboard_mode, keyboard_mode::unicode),
        0);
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
    CHECK_EQ(send(board.screen.tty, "x"), -EAGAIN);
    board.typed({key::hold});
    CHECK_EQ(board.leds() & scroll_led, 0);
    CHECK_EQ(send(board.screen.tty, "x"), 1);
}

TEST_CASE(a_released_key_is_pressed_anew)
{
    keyboard board;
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
