// A virtual console on the rig's display: what writes and escapes leave in its cells, what the
// display is asked to draw, and the screen devices that show both.
// @builtin console_rig --wrap=_Z15early_tty_setupmm --wrap=_Z20console_unimap_setupv
// @expect Console: colour rig display 80x25

#include "support/console_screen.h"

#include <algorithm>

namespace {

// The size of the rig's display. Cells are numbered row by row, so the cell at x, y has index y *
// cols + x.
constexpr unsigned cols = 80, rows = 25;

// Reads what the console has sent back as input, after a pause for it to arrive. The terminal has
// to be nonblocking, or a missing reply would hang the test.
std::string replies(int tty)
{
    sleep_ms(30);
    return receive(tty);
}

} // namespace

TEST_CASE(the_screen_devices_show_sizes_header_and_cells)
{
    console_screen screen;
    screen.reset();
    descriptor text{open_vcs(1)};
    // The plain device has one byte for each cell, 80 * 25 = 2000. The other has two for each,
    // after a header of rows, columns and the cursor's x and y.
    CHECK_EQ(sys::lseek(text, 0, SEEK_END), long(rows * cols));
    CHECK_EQ(sys::lseek(screen.cells_device, 0, SEEK_END), long(2 * rows * cols + vcs_header));
    // The end itself is a valid position, where a read gives 0 bytes; one step beyond it is
    // refused.
    CHECK_EQ(sys::lseek(text, rows * cols + 1, SEEK_SET), -EINVAL);
    char byte;
    CHECK_EQ(sys::pread(text, &byte, 1, rows * cols), 0);

    screen.write("\033[4;7H");
    std::vector<u8> header = screen.header();
    CHECK(header == std::vector<u8>({rows, cols, 6, 3}));
    CHECK_EQ(screen.cell(0, 0), blank_cell);

    // An odd position starts with an attribute byte.
    u8 two[] = {0x1f, 'Z'};
    // Past the four header bytes, position 5 is the attribute of the first cell and 6 the
    // character of the second. The first cell so becomes 0x1f20 and the second 0x075a.
    CHECK_EQ(sys::pwrite(screen.cells_device, two, 2, 5), 2);
    CHECK_EQ(screen.cell(0, 0), 0x1f20);
    CHECK_EQ(screen.cell(1, 0), 0x075a);
    // The plain device replaces the character and keeps the attribute 0x1f.
    CHECK_EQ(sys::pwrite(text, "A", 1, 0), 1);
    CHECK_EQ(screen.cell(0, 0), 0x1f41);

    // The cursor moves through a numbered console's header, not the foreground one's.
    u8 position[] = {10, 2};
    descriptor foreground{open_vcs(with_attributes)};
    // The write is accepted in full, although the cursor stays where it was.
    CHECK_EQ(sys::pwrite(foreground, position, 2, 2), 2);
    CHECK(screen.x() == 6 && screen.y() == 3);
    CHECK_EQ(sys::pwrite(screen.cells_device, position, 2, 2), 2);
    CHECK(screen.x() == 10 && screen.y() == 2);
    screen.check_grid("writes to the screen device");
}

TEST_CASE(renditions_make_the_attributes)
{
    console_screen screen;
    // A cell's high byte is its attribute, background digit first, and 0x41 is the 'A'. Red is 4
    // in the display's order of colours and bold adds 8, so the first case gives 0x0c.
    struct {
        const char* sequence;
        u16 cell;
    } cases[] = {
        {"\033[1;31mA", 0x0c41}, {"\033[0;7mA", 0x7041},  {"\033[0;4mA", 0x0f41},
        {"\033[0;2mA", 0x0841},  {"\033[0;44mA", 0x1741}, {"\033[0;38mA", 0x0f41},
    };
    for (auto& one : cases) {
        screen.reset();
        screen.write(one.sequence);
        CHECK_EQ(screen.cell(0, 0), one.cell, "%s", one.sequence + 1);
    }

    screen.reset();
    // Erased cells take the current background, blue here, and the cursor stays where it was put.
    screen.write("\033[4;6H\033[0;44m\033[2J");
    std::vector<u16> all = screen.cells();
    CHECK(std::ranges::all_of(all, [](u16 cell) { return cell == 0x1720; }));
    CHECK(screen.x() == 5 && screen.y() == 3);
    screen.check_grid("erasing the display");

    screen.reset();
    // Reversing the screen swaps the colours of the cells already there, 0x07 to 0x70, and of
    // those written later.
    screen.write("\033[?5h");
    all = screen.cells();
    CHECK(std::ranges::all_of(all, [](u16 cell) { return cell == 0x7020; }));
    screen.write("B");
    CHECK_EQ(screen.cell(0, 0), 0x7042);
    screen.check_grid("reverse screen");
}

TEST_CASE(the_alignment_test_fills_the_screen_with_e)
{
    console_screen screen;
    screen.reset();
    // The fill also covers the cells before the cursor and leaves the cursor in place: row 3,
    // column 4 is x 3, y 2 counted from 0.
    screen.write("\033[3;4H\033#8");
    std::vector<u16> all = screen.cells();
    CHECK(std::ranges::all_of(all, [](u16 cell) { return cell == 0x0745; }));
    CHECK(screen.x() == 3 && screen.y() == 2);
    screen.check_grid("the alignment test");
    // Erasing uses spaces again.
    screen.write("\033[2J");
    all = screen.cells();
    CHECK(std::ranges::all_of(all, [](u16 cell) { return cell == blank_cell; }));
}

// The settings command changes the colours that stand for underlining and half brightness, and
// makes the present colours the defaults; at the end the set-up values are put back.
TEST_CASE(the_settings_command_chooses_the_colours)
{
    console_screen screen;
    // The cases depend on their order, because each keeps the settings left by those before it.
    // Colour 16 is out of range, so the second case still shows the 2 set by the first; 3 and 1
    // come out as 6 and 4 in the display's order.
    struct {
        const char* sequence;
        u16 cell;
    } cases[] = {
        {"\033[1;2]\033[0;4mA", 0x0241},
        {"\033[1;16]\033[0;4mA", 0x0241},
        {"\033[0;4m\033[1;3]A", 0x0641},
        {"\033[2;1]\033[0;2mA", 0x0441},
        {"\033[0;44m\033[8]\033[0mA", 0x1741},
        {"\033[1;15]\033[2;8]\033[0;47m\033[8]\033[0mA", 0x7741},
        {"\033[0;37;40m\033[8]\033[0;4mA", 0x0f41},
        {"\033[0;2mA", 0x0841},
    };
    for (auto& one : cases) {
        // The cursor is just sent home, as a reset between the cases could disturb the settings
        // they carry over.
        screen.write("\033[H");
        screen.write(one.sequence);
        CHECK_EQ(screen.cell(0, 0), one.cell, "%s", one.sequence + 1);
    }
    // Plain blank cells show that the default colours are back as the other tests expect them.
    screen.write("\033[0m\033[2J");
    std::vector<u16> all = screen.cells();
    CHECK(std::ranges::all_of(all, [](u16 cell) { return cell == blank_cell; }));
}

TEST_CASE(printable_runs_are_drawn_whole_and_only_when_visible)
{
    console_screen screen;
    screen.reset();
    screen.write(std::string(40, 'x'));
    std::vector<rig_log_entry> log = screen.log();
    CHECK_EQ(count_calls(log, rig_call::put_cells), 1);
    CHECK_EQ(count_calls(log, rig_call::put_cell), 0);
    // Starts at a value the request does not give, so the 0 must have come from the console.
    int waiting = -1; // the console keeps nothing back to send
    CHECK_EQ(sys::ioctl(screen.tty, tty_request::output_count, &waiting), 0);
    CHECK_EQ(waiting, 0);

    descriptor background{open_console(2)};
    // The text includes an erase and an inserted line, so the calls for clearing and scrolling are
    // covered as well as those for drawing.
    std::string_view hidden = "hidden text\r\n\033[2J\033[L";
    CHECK_EQ(send(background, hidden), long(hidden.size()));
    // Reading the log also empties it; otherwise the run drawn above would be counted again here.
    log = screen.log();
    CHECK_EQ(count_calls(log, rig_call::put_cells) + count_calls(log, rig_call::clear_area) +
                 count_calls(log, rig_call::scroll),
             0);
}

TEST_CASE(wrapping_scrolling_and_cells_moved_within_a_row)
{
    console_screen screen;
    screen.reset();
    // A full row leaves the cursor on the last column. The wrap waits for the next character, so a
    // line of exactly 80 does not use up a second row.
    screen.write(std::string(cols, 'a'));
    CHECK(screen.x() == cols - 1 && screen.y() == 0);
    screen.write("b");
    CHECK_EQ(screen.cell(0, 1) & 0xff, 'b');
    CHECK(screen.x() == 1 && screen.y() == 1);

    screen.reset();
    for (unsigned row = 0; row < rows; ++row) {
        char line[16];
        // Each row is addressed directly, since newlines could scroll the screen while it is being
        // filled.
        bounded_writer{line}.print("\033[%u;1Hrow%u", row + 1, row);
        screen.write(line);
    }
    // Setting origin mode moves the cursor to the top of the region, row 5, which is y 4.
    screen.write("\033[5;10r\033[?6h");
    CHECK(screen.x() == 0 && screen.y() == 4);
    // In origin mode row 6 is counted from the region's top and is its last row, y 9. The newline
    // there scrolls rows 4 to 9 alone: row4 is lost, and row3 and row10 stay.
    screen.write("\033[6;1H\n");
    CHECK_EQ(screen.text(3), "row3");
    CHECK_EQ(screen.text(4), "row5");
    CHECK_EQ(screen.text(8), "row9");
    CHECK_EQ(screen.text(9), "");
    CHECK_EQ(screen.text(10), "row10");
    screen.check_grid("a scroll of the region");

    screen.reset();
    // The cursor stands on the b, so b and c go and the rest moves left. The insertion that
    // follows opens two blanks at the same place.
    screen.write("abcdef\033[1;2H\033[2P");
    CHECK_EQ(screen.text(0), "adef");
    screen.write("\033[2@");
    CHECK_EQ(screen.text(0), "a  def");
    screen.check_grid("cells deleted and inserted");
}

TEST_CASE(the_host_gets_its_replies)
{
    console_screen screen;
    make_raw(screen.tty);
    sys::fcntl(screen.tty, F_SETFL, O_NONBLOCK);
    screen.reset();
    // The position is reported as it was given, counted from 1.
    screen.write("\033[4;6H\033[6n");
    CHECK_EQ(replies(screen.tty), "\033[4;6R");
    screen.write("\033[c");
    CHECK_EQ(replies(screen.tty), "\033[?6c");
    screen.write("\033[5n");
    CHECK_EQ(replies(screen.tty), "\033[0n");
}

TEST_CASE(a_sixteenth_separator_ends_the_sequence)
{
    console_screen screen;
    screen.reset();
    // The sixteenth separator is one too many and ends the sequence at once, so x is printed and
    // not taken as the final byte.
    screen.write("\033[" + std::string(16, ';') + "xy");
    CHECK_EQ(screen.text(0), "xy");
    // This sequence is ended by its own bracket and prints nothing; the z goes next to the earlier
    // text.
    screen.write("\033[12;0]z");
    CHECK_EQ(screen.text(0), "xyz");
}

TEST_CASE(a_byte_at_a_time_gives_the_same_screen)
{
    const std::string text = "ab\033[1;33mcd\033[3;4Hef\tg\033[2K\033[?25l\033[7mhi\033[Kj\bk\r\n"
                             "\033(0lqk\033(B\033[5;5r\033[5;1H\n\n\033M\033[3Xl\033[0m";
    console_screen screen;
    screen.reset();
    screen.write(text);
    std::vector<u16> whole = screen.cells();
    screen.check_grid("the whole text");
    screen.reset();
    // Every sequence is now cut between all its bytes, so the parser has to keep its state from
    // one write to the next.
    for (char c : text)
        screen.write(std::string_view{&c, 1});
    CHECK(screen.cells() == whole);
    screen.check_grid("the text byte by byte");
}

TEST_CASE(random_text_in_random_pieces_gives_the_same_screen)
{
    // Sequences that change settings outside the terminal's reset are left out.
    constexpr std::string_view alphabet =
        "\033\033\033[[[[;;;??0123456789ABCDEFGHJKLMPXacdefghlmnqrsu"
        "@`#()%8=>\r\n\b\t\x0e\x0f\x18 xyz\xc4\xe2\x82\xac";
    console_screen screen;
    // Some of the random sequences ask for replies, which arrive as input; raw mode keeps them
    // from being echoed onto the screen.
    make_raw(screen.tty);
    sys::fcntl(screen.tty, F_SETFL, O_NONBLOCK);
    // The fixed seed gives the same text on every run, so a failure can be repeated.
    random_numbers random{17};
    for (unsigned round = 0; round < 4; ++round) {
        std::string text;
        for (unsigned i = 0; i < 3000; ++i)
            text += alphabet[random.below(alphabet.size())];
        screen.reset();
        screen.write(text);
        std::vector<u16> whole = screen.cells();
        screen.check_grid("random text");
        screen.reset();
        for (size_t at = 0; at < text.size();) {
            // Pieces of 1 to 7 bytes, cut to what is left, often end inside an escape sequence or
            // a UTF-8 character.
            size_t piece = std::min<size_t>(1 + random.below(7), text.size() - at);
            screen.write(std::string_view{text}.substr(at, piece));
            at += piece;
        }
        CHECK(screen.cells() == whole, "round %u", round);
        screen.check_grid("random text in pieces");
    }
    // Takes the leftover replies out of the input, where a later test could read them.
    receive(screen.tty);
}

TEST_CASE(the_software_cursor_is_painted_and_seen_through)
{
    console_screen screen;
    screen.reset();
    // 16 asks for a cursor painted in software, and 119 is 0x77, the attribute bits to invert. The
    // cells show what is stored and the grid what the display was given, so the two differ just
    // under the cursor.
    screen.write("ab\033[?16;119;0c");
    unsigned cursor_cell = 2;
    CHECK_EQ(screen.cell(2, 0), blank_cell);
    CHECK_EQ(screen.grid()[cursor_cell], blank_cell ^ 0x7700);

    // Writing over it keeps the cell right; the cursor moves on.
    u8 letter = 'Q';
    descriptor text{open_vcs(1)};
    // The write goes beneath the painted cursor, which has to be taken off and painted again over
    // the new cell.
    CHECK_EQ(sys::pwrite(text, &letter, 1, 2), 1);
    CHECK_EQ(screen.cell(2, 0), 0x0751);
    CHECK_EQ(screen.grid()[cursor_cell], 0x0751 ^ 0x7700);
    screen.write("c");
    CHECK_EQ(screen.cell(2, 0), 0x0763);
    CHECK_EQ(screen.grid()[cursor_cell], 0x0763);
    CHECK_EQ(screen.grid()[cursor_cell + 1], blank_cell ^ 0x7700);
    // With the painted cursor turned off, no inverted cell may be left behind on the display.
    screen.write("\033[?0c");
    CHECK(screen.cells() == screen.grid());
}

TEST_CASE(characters_reach_glyphs_through_the_maps)
{
    console_screen screen;
    // A character without a glyph falls back to a similar one, as U+00C0 does to A, or else to
    // glyph 254. The bytes ef 81 81 are U+F041, which names glyph 0x41 directly, and a sequence
    // broken off by A is dropped.
    struct {
        const char* bytes;
        u16 glyph;
    } cases[] = {
        {"\xc4", 142},
        {"\xc0", 65},
        {"\033(0l", 218},
        {"\033(0q", 196},
        {"\033%G\xe2\x82\xac", 254},
        {"\033%G\xef\x81\x81", 0x41},
        {"\033%G\xe2"
         "A",
         'A'},
        {"\033%G\xc3\x9b", 85},
    };
    for (auto& one : cases) {
        screen.reset();
        screen.write(one.bytes);
        CHECK_EQ(screen.cell(0, 0) & 0xff, one.glyph, "%s", one.bytes);
        // The second cell has to stay blank, so that each case is known to give a single glyph.
        CHECK_EQ(screen.cell(1, 0), blank_cell, "%s", one.bytes);
    }

    u8 user_map[256] = {};
    user_map[0x80] = 0x41;
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_screen_map, user_map), 0);
    screen.reset();
    screen.write("\033(K\x80");
    CHECK_EQ(screen.cell(0, 0) & 0xff, 0x41);
}

// A UTF-8 sequence gives one character, judged whole: never a control, even when it is U+009B
// or its last byte is 0x9b; and without a glyph it stands for itself, if the font reaches it.
TEST_CASE(utf8_characters_are_judged_whole)
{
    console_screen screen;
    constexpr u16 replacement_glyph = 254;
    struct {
        const char* bytes;
        int glyph; // in the first cell; -1 leaves it blank
    } cases[] = {
        {"\033%G\xc2\x9b", replacement_glyph}, // U+009B, which has no glyph
        {"\033%G\033\xc3\x9b"
         "A",
         'A'}, // U+00DB ends the escape
        {"\033%G\033[\xc3\x9b"
         "A",
         'A'}, // and a control sequence
        {"\033%G\033[4\xc3\x9b"
         "A",
         'A'},
    };
    // The bytes c3 9b end in 0x9b, which on its own starts a control sequence. Judged byte by
    // byte, it would swallow the A after it and the first cell would stay blank.
    for (auto& one : cases) {
        screen.reset();
        screen.write(one.bytes);
        CHECK_EQ(screen.cell(0, 0), u16(0x0700 | one.glyph), "%s", one.bytes);
        CHECK_EQ(screen.cell(1, 0), blank_cell, "%s", one.bytes);
    }

    // With an empty map every character stands for itself: the whole character, not its last
    // byte; one beyond the font's 256 glyphs is dropped.
    unimap_init init{};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::clear_unicode_map, &init), 0);
    screen.reset();
    // U+00E9 fits as glyph 0xe9. U+20AC is far beyond the font and U+0100 is 256, the first number
    // outside it, so z lands in the second cell.
    screen.write("\033%G\xc3\xa9\xe2\x82\xac\xc4\x80z");
    CHECK_EQ(screen.cell(0, 0), 0x07e9);
    CHECK_EQ(screen.cell(1, 0), 0x0700 | 'z');
    CHECK_EQ(screen.x(), 2);
    // Resetting the font also brings back the default map, which later tests need.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::reset_font), 0);
    screen.reset();
}

TEST_CASE(bad_buffers_fail_and_partial_ones_count_what_was_done)
{
    console_screen screen;
    make_raw(screen.tty);
    screen.reset();
    CHECK_EQ(sys::write(screen.tty, bad_pointer<char>(), 4), -EFAULT);

    constexpr size_t page = 4096, inside = 100;
    char* end = map_anonymous(2 * page) + page;
    // With the second page gone, end is the first address that cannot be used and near_end has
    // exactly 100 good bytes before it.
    CHECK_EQ(sys::munmap(end, page), 0);
    char* near_end = end - inside;
    std::fill_n(near_end, inside, 'w');
    CHECK_EQ(sys::write(screen.tty, near_end, 2 * inside), long(inside));
    // Of the 100 characters written, 80 fill the first row and 20 go on to the second.
    CHECK_EQ(screen.text(1), std::string(inside - 80, 'w'));

    descriptor text{open_vcs(1)};
    // The read also stops at the bad page and counts what it copied, and the position moves by
    // that much. Where nothing at all can be copied, EFAULT is returned.
    CHECK_EQ(sys::read(text, near_end, 2 * inside), long(inside));
    CHECK_EQ(sys::lseek(text, 0, SEEK_CUR), long(inside));
    CHECK_EQ(sys::read(text, end, 10), -EFAULT);
}

TEST_CASE(any_bytes_at_all_leave_a_sound_console)
{
    console_screen screen;
    make_raw(screen.tty);
    sys::fcntl(screen.tty, F_SETFL, O_NONBLOCK);
    random_numbers random{99};
    std::string text;
    for (unsigned i = 0; i < 20000; ++i) {
        // A quarter of the picks are escapes, a quarter digits, and the other half may be any byte
        // value.
        u32 pick = random.below(4);
        // Escapes and digits often, so that sequences get long and their numbers large.
        text += pick == 0   ? '\033'
                : pick == 1 ? char('0' + random.below(10))
                            : char(random.below(256));
    }
    for (size_t at = 0; at < text.size();) {
        size_t piece = std::min<size_t>(1 + random.below(300), text.size() - at);
        CHECK_EQ(send(screen.tty, std::string_view{text}.substr(at, piece)), long(piece));
        at += piece;
        // Replies are taken out after each piece, so that they do not pile up in the input.
        receive(screen.tty);
    }
    // The random bytes may have held a sequence that switches consoles, so console 1 is brought
    // back before it is checked.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::activate, 1), 0);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::wait_active, 1), 0);
    // A reset alone does not undo everything the bytes may have set, so the palette, the blanking
    // and power-down times and the bell's pitch and length are put back one by one.
    screen.write("\033c\033]R\033[9;10]\033[14;0]\033[10]\033[11]");
    screen.check_grid("random bytes");
}
