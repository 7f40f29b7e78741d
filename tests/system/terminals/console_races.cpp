// The consoles' records under their bottom halves: the rig types keys from a timer, so that
// switches, echoes, pokes and blanking come at any instruction of a task that changes a console.
// Each case loops long enough for a tick to land in every window such a task could leave open.
// @builtin console_rig --wrap=_Z15early_tty_setupmm --wrap=_Z20console_unimap_setupv --wrap=_Z5kfreePKv
// @seconds 300

#include "support/console_screen.h"

#include <algorithm>

namespace {

namespace key {
constexpr u8 one = 2, backspace = 14, enter = 28, a = 30, x = 45, alt = 56, f1 = 59;
}

constexpr long ticks_a_second = 100;
constexpr long race_seconds = 6;
constexpr unsigned rows = 25, cols = 80;
constexpr u16 plain = 0x07;

// A loop that runs for the race's length of simulated time.
struct race {
    long until = ticks() + race_seconds * ticks_a_second;
    unsigned rounds = 0;

    bool on()
    {
        ++rounds;
        return ticks() < until;
    }
};

unsigned torn_calls(const console_screen& screen)
{
    return screen.state().torn_calls;
}

// The foreground console's text device, read whole.
std::string screen_text(int vcs, unsigned size = rows * cols)
{
    std::string text(size, '\0');
    CHECK_EQ(sys::pread(vcs, text.data(), size, 0), long(size));
    return text;
}

// Empties what was typed.
void discard_input(int tty)
{
    sys::fcntl(tty, F_SETFL, O_NONBLOCK);
    change_modes(tty, {}, {.local = ICANON});
    receive(tty);
    change_modes(tty, {.local = ICANON});
    make_blocking(tty);
}

void back_to_console_one(const console_screen& screen)
{
    CHECK_EQ(sys::ioctl(screen.tty, console_request::activate, 1), 0);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::wait_active, 1), 0);
}

} // namespace

// A key that switches to a console between the test for "not busy" and the freeing used to free
// the foreground console; every console request then failed, and the next switch panicked.
TEST_CASE(a_console_being_freed_is_never_switched_to)
{
    console_screen screen;
    constexpr unsigned three = 3;
    const u8 f3 = key::f1 + three - 1;
    typist keys{screen.rig,
                {key_down(key::alt), key_down(f3), key_up(f3), key_down(key::f1), key_up(key::f1)}};
    const std::string path = node_path("tty", three);
    CHECK_EQ(sys::close(open_console(three)), 0);

    unsigned busy = 0, freed = 0;
    for (race loop{.until = ticks() + 4 * race_seconds * ticks_a_second}; loop.on();) {
        keys.feed();
        sys::close(sys::open(path.c_str(), O_RDWR | O_NOCTTY)); // opening allocates
        long result = sys::ioctl(screen.tty, console_request::deallocate, three);
        CHECK(result == 0 || result == -EBUSY, "%ld", result);
        (result ? busy : freed) += 1;
        vt_stat state{};
        REQUIRE_EQ(sys::ioctl(screen.tty, console_request::get_state, &state), 0);
    }
    CHECK(busy > 0 && freed > 0, "%u refused, %u freed", busy, freed);
    CHECK_EQ(torn_calls(screen), 0U);
    sys::ioctl(screen.rig, rig_request::key, key_up(key::alt));
    keys.drain();
    back_to_console_one(screen);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::deallocate, three), 0);
}

// A resize, or a display taking the console over, changes the size first and the buffer after:
// an echo in between scrolled the new width over the old buffer.
TEST_CASE(resizing_beside_echoes_keeps_the_record_whole)
{
    console_screen screen;
    screen.reset();
    screen.write("\033[25;1H");
    typist keys{screen.rig,
                {key_down(key::a), key_up(key::a), key_down(key::enter), key_up(key::enter)}};
    const vt_sizes large{.rows = 30, .cols = 100, .scroll_size = 0};
    const vt_sizes usual{.rows = rows, .cols = cols, .scroll_size = 0};
    auto take_over = [&screen](u32 new_rows, u32 new_cols) {
        rig_take_over wanted{.first = 0,
                             .last = 0,
                             .make_default = 0,
                             .settings = {.options = 0, .rows = new_rows, .cols = new_cols}};
        CHECK_EQ(sys::ioctl(screen.rig, rig_request::take_over, &wanted), 0);
    };
    for (race loop; loop.on();) {
        keys.feed();
        CHECK_EQ(sys::ioctl(screen.tty, console_request::resize, &large), 0);
        CHECK_EQ(sys::ioctl(screen.tty, console_request::resize, &usual), 0);
        if (loop.rounds % 8 == 0) { // each prints a line
            take_over(large.rows, large.cols);
            take_over(rows, cols);
        }
    }
    keys.drain();
    CHECK_EQ(torn_calls(screen), 0U);
    CHECK_EQ(screen.rows(), rows);
    CHECK_EQ(screen.cols(), cols);
    screen.check_grid("resizes beside echoes");
    discard_input(screen.tty);
}

// The software cursor was painted by an unblank from the timer in the middle of a write; the cell
// kept the paint, and the next hide put the saved cell back over the newer text.
TEST_CASE(an_unblank_never_paints_into_a_write)
{
    console_screen screen;
    screen.reset();
    screen.write("\033[?16;127c"); // a software cursor that inverts its cell
    descriptor text_device{open_vcs(1)};
    constexpr unsigned blank_after = 2;
    CHECK_EQ(sys::ioctl(screen.rig, rig_request::blank_ticks, blank_after), 0);
    // Releases of a key that is not down type nothing but poke the blank timer: the screen blanks
    // two ticks after each and is unblanked by the next.
    typist pokes{screen.rig, {key_up(key::a), key_pause, key_pause, key_pause, key_pause}};
    constexpr size_t line = 70;
    unsigned lost = 0;
    for (race loop; loop.on();) {
        pokes.feed();
        std::string text(line, char('a' + loop.rounds % 26));
        screen.write("\r" + text);
        screen.write("\r"); // hides the cursor, and with it any cell it kept
        lost += screen_text(text_device, line) != text;
    }
    CHECK_EQ(lost, 0U);
    CHECK(sys::ioctl(screen.rig, rig_request::blank_ticks, 600 * ticks_a_second) == 0);
    pokes.drain();
    screen.write("\033[?0c");
}

// An echo between inverting the change of a selection and storing its range took back the old
// highlight against the half-changed screen, and cells stayed inverted once it was cleared.
TEST_CASE(echoes_never_tear_a_changing_selection)
{
    console_screen screen;
    screen.reset();
    for (unsigned row = 0; row < 10; ++row)
        screen.write("a line of text to select, with words and spaces and more words\r\n");
    screen.write("\033[25;1H");
    typist keys{
        screen.rig,
        {key_down(key::x), key_up(key::x), key_down(key::backspace), key_up(key::backspace)}};
    for (race loop; loop.on();) {
        keys.feed();
        u16 i = u16(loop.rounds);
        CHECK_EQ(select_cells(screen.tty, u16(1 + i % 7), u16(1 + i % 5), u16(1 + i * 7 % 79),
                              u16(6 + i % 4), selection_mode::by_character),
                 0);
    }
    keys.drain();
    CHECK_EQ(select_cells(screen.tty, 1, 1, 1, 1, selection_mode::clear), 0);
    std::vector<u16> cells = screen.cells();
    CHECK_EQ(std::ranges::count_if(cells, [](u16 cell) { return cell >> 8 != plain; }), 0);
    screen.check_grid("selections beside echoes");
    discard_input(screen.tty);
}

// Pasting handed text to the line discipline from the task while the console bottom half
// delivered typed keys into the same queue; pasted lines came back wrong.
TEST_CASE(pasted_lines_arrive_whole_beside_typed_keys)
{
    console_screen screen;
    screen.reset();
    change_modes(screen.tty, {}, {.local = ECHO});
    const std::string lines[] = {"the first pasted line, and some more of it",
                                 "a second one that is somewhat longer than the first one",
                                 "and a third"};
    for (const std::string& text : lines)
        screen.write(text + "\r\n");
    CHECK_EQ(select_cells(screen.tty, 1, 1, 1, 3, selection_mode::by_line), 0);
    typist keys{screen.rig, {key_down(key::x), key_up(key::x)}};
    make_blocking(screen.tty);
    u8 paste = console_control::paste_selection;
    unsigned wrong = 0;
    for (race loop; loop.on();) {
        keys.feed();
        CHECK_EQ(sys::ioctl(screen.tty, console_request::control, &paste), 0);
        for (const std::string& text : lines) {
            std::string got = receive(screen.tty);
            got.erase(0, got.find_first_not_of('x')); // keys typed before the paste
            wrong += got != text + "\n";
        }
    }
    CHECK_EQ(wrong, 0U);
    keys.drain();
    discard_input(screen.tty);
    change_modes(screen.tty, {.local = ECHO});
}

// Clearing a Unicode map freed its blocks while the console still reached them, and the echo of a
// typed key read them; the screen-map requests rewrote the user table under the same echoes.
TEST_CASE(unicode_maps_change_beside_echoes)
{
    console_screen screen;
    screen.reset();
    make_raw(screen.tty, {.local = ECHO});
    sys::fcntl(screen.tty, F_SETFL, O_NONBLOCK);
    screen.write("\033(K"); // the user table, which the screen-map requests rewrite
    // Pairs in many rows, so that emptying the map takes a while after it frees the digits' row.
    std::vector<unipair> pairs;
    for (u16 c = '0'; c <= '9'; ++c)
        pairs.push_back({c, c});
    for (u16 c = 0x100; c < 0x2000; c += 64)
        pairs.push_back({c, 'q'});
    unimap_desc desc{.count = u16(pairs.size()), .entries = u32(address_of(pairs.data()))};
    u16 direct[256], as_bytes[256];
    for (unsigned b = 0; b < 256; ++b) {
        direct[b] = u16(0xf000 | b);
        as_bytes[b] = u16(b);
    }
    unimap_init init{};
    typist keys{screen.rig, {key_down(key::one), key_up(key::one)}};
    descriptor text_device{open_vcs(1)};
    unsigned strange = 0;
    for (race loop; loop.on();) {
        keys.feed();
        CHECK_EQ(sys::ioctl(screen.tty, console_request::add_unicode_map, &desc), 0);
        CHECK_EQ(sys::ioctl(screen.tty, console_request::set_unicode_screen_map,
                            loop.rounds % 2 ? direct : as_bytes),
                 0);
        CHECK_EQ(sys::ioctl(screen.tty, console_request::clear_unicode_map, &init), 0);
        receive(screen.tty);
        if (loop.rounds % 16 == 0)
            for (char c : screen_text(text_device))
                strange += c != '1' && c != ' ';
    }
    CHECK_EQ(strange, 0U);
    CHECK_EQ(screen.state().linked_frees, 0U);
    keys.drain();
    receive(screen.tty);
    change_modes(screen.tty, {.local = ICANON | ECHO});
    make_blocking(screen.tty);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::reset_font), 0);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_unicode_screen_map, direct), 0);
    screen.write("\033(B");
}

// The secure attention key reset the console's state, and loaded its palette into the display,
// straight from the keyboard: in the middle of a resize the display was handed a torn record.
TEST_CASE(the_secure_attention_key_resets_the_console_whole)
{
    constexpr u8 spare = 84; // no map gives it a symbol
    constexpr u16 secure_attention = 0x20f;
    console_screen screen{
        2}; // the foreground console stays unopened, so that the key kills nothing
    kbentry entry{0, spare, 0};
    REQUIRE_EQ(sys::ioctl(screen.tty, console_request::get_key_entry, &entry), 0);
    const u16 old_value = entry.value;
    entry.value = secure_attention;
    REQUIRE_EQ(sys::ioctl(screen.tty, console_request::set_key_entry, &entry), 0);
    typist keys{screen.rig, {key_down(spare), key_up(spare)}};
    const vt_sizes large{.rows = 30, .cols = 100, .scroll_size = 0};
    const vt_sizes usual{.rows = rows, .cols = cols, .scroll_size = 0};
    for (race loop; loop.on();) {
        keys.feed();
        CHECK_EQ(sys::ioctl(screen.tty, console_request::resize, &large), 0);
        CHECK_EQ(sys::ioctl(screen.tty, console_request::resize, &usual), 0);
    }
    keys.drain();
    CHECK_EQ(torn_calls(screen), 0U);
    entry.value = old_value;
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_key_entry, &entry), 0);
}
