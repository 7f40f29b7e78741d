// Selecting screen text on the rig's display, and pasting it.
// @builtin console_rig --wrap=_Z15early_tty_setupmm --wrap=_Z20console_unimap_setupv

#include "support/console_screen.h"

namespace {

// Drives selections on one console and reads back what they do. select() takes coordinates counted
// from one, as the console control call does, while screen.cell() counts from zero.
struct selector {
    console_screen screen;

    // Raw mode lets pasted text arrive at once, without waiting for a newline, and unaltered, so a
    // carriage return stays one. Non-blocking reads let pasted() come back when there is nothing
    // to read. The last receive() throws away input left from earlier.
    selector()
    {
        make_raw(screen.tty);
        sys::fcntl(screen.tty, F_SETFL, O_NONBLOCK);
        screen.reset();
        receive(screen.tty);
    }

    long select(u16 xs, u16 ys, u16 xe, u16 ye, u16 mode) const
    {
        return select_cells(screen.tty, xs, ys, xe, ye, mode);
    }

    // A paste puts the selection into the terminal's own input queue, from which it is read back
    // after a pause for delivery. An empty queue makes receive() return an error text, which
    // becomes an empty string here.
    std::string pasted() const
    {
        u8 paste = console_control::paste_selection;
        CHECK_EQ(sys::ioctl(screen.tty, console_request::control, &paste), 0);
        sleep_ms(30);
        std::string got = receive(screen.tty);
        return got.starts_with("<error") ? "" : got;
    }

    // Counts cells whose attribute byte is exactly 0x70, so this works for text in the default
    // 0x07 attribute. A selected 'f' reads 0x7066.
    unsigned inverted() const
    {
        unsigned count = 0;
        for (u16 cell : screen.cells())
            count += (cell >> 8) == 0x70;
        return count;
    }
};

} // namespace

TEST_CASE(words_and_lines_are_selected_and_pasted)
{
    selector sel;
    sel.screen.write("foo_bar baz");
    // Column 6 is the 'a' of "bar". The underscore belongs to the word, so it spans columns 1 to
    // 7.
    CHECK_EQ(sel.select(6, 1, 6, 1, selection_mode::by_word), 0);
    CHECK_EQ(sel.inverted(), 7);
    CHECK_EQ(sel.screen.cell(0, 0), 0x7066);
    sel.screen.check_grid("a word selection");
    CHECK_EQ(sel.pasted(), "foo_bar");

    CHECK_EQ(sel.select(5, 1, 5, 1, selection_mode::by_line), 0);
    CHECK_EQ(sel.inverted(), 80);
    // All 80 cells are highlighted, but the blanks at the end are left out of the paste and a
    // carriage return closes the line.
    CHECK_EQ(sel.pasted(), "foo_bar baz\r");

    // Growing from the same start inverts only what is new.
    CHECK_EQ(sel.select(1, 1, 3, 1, selection_mode::by_character), 0);
    sel.screen.log();
    CHECK_EQ(sel.select(1, 1, 5, 1, selection_mode::by_character), 0);
    CHECK_EQ(sel.inverted(), 5);
    sel.screen.check_grid("a grown selection");
    CHECK_EQ(sel.select(1, 1, 5, 1, selection_mode::by_character), 0);
    CHECK_EQ(sel.inverted(), 5);

    CHECK_EQ(sel.select(1, 1, 1, 1, selection_mode::clear), 0);
    CHECK_EQ(sel.inverted(), 0);
    // Clearing removes the highlight and keeps the saved text, here the five cells selected last.
    CHECK_EQ(sel.pasted(), "foo_b");
    CHECK_EQ(sel.select(1, 1, 1, 1, 5), -EINVAL);
}

TEST_CASE(zero_coordinates_mean_the_last_cell_and_the_pointer_inverts_its_cell)
{
    selector sel;
    CHECK_EQ(sel.select(0, 0, 0, 0, selection_mode::by_character), 0);
    CHECK_EQ(sel.screen.cell(79, 24), 0x7020);
    CHECK_EQ(sel.inverted(), 1);
    CHECK_EQ(sel.select(1, 1, 1, 1, selection_mode::clear), 0);

    CHECK_EQ(sel.select(3, 2, 3, 2, selection_mode::pointer), 0);
    // The pointer flips colour bits by exclusive or, so applying the same mask again when it moves
    // on gives back the old cell.
    CHECK_EQ(sel.screen.cell(2, 1), blank_cell ^ 0x7700);
    sel.screen.check_grid("the pointer");
    CHECK_EQ(sel.select(4, 2, 4, 2, selection_mode::pointer), 0);
    CHECK_EQ(sel.screen.cell(2, 1), blank_cell);
    CHECK_EQ(sel.select(1, 1, 1, 1, selection_mode::clear), 0);
    CHECK_EQ(sel.screen.cell(3, 1), blank_cell);
}

TEST_CASE(a_program_asking_for_mouse_reports_gets_them)
{
    selector sel;
    sel.screen.write("\033[?1000h");
    CHECK_EQ(sel.select(1, 1, 1, 1, selection_mode::mouse_event), 0);
    sleep_ms(30);
    // Button, column and row each travel as a character with 32 added: button 0 is a space, and
    // column 1 and row 1 are both '!'.
    CHECK_EQ(receive(sel.screen.tty), "\033[M !!");
    u8 mode = console_control::get_mouse_reporting;
    CHECK_EQ(sys::ioctl(sel.screen.tty, console_request::control, &mode), 0);
    CHECK_EQ(mode, 2);
    sel.screen.write("\033[?1000l");
}

TEST_CASE(the_console_control_subcodes)
{
    selector sel;
    u8 code = console_control::get_foreground;
    CHECK_EQ(sys::ioctl(sel.screen.tty, console_request::control, &code), 0);
    code = 99;
    CHECK_EQ(sys::ioctl(sel.screen.tty, console_request::control, &code), -EINVAL);
    CHECK_EQ(sys::ioctl(sel.screen.tty, console_request::control, bad_pointer<u8>()), -EFAULT);

    // A word table that makes the dot a word character.
    u8 table[36] = {console_control::set_word_characters};
    u32 words[8] = {0, 0x03ff4000, 0x87fffffe, 0x07fffffe, 0, 0, 0, 0};
    // The subcode sits in byte 0 and the eight words begin at byte 4, which makes 4 + 32 = 36
    // bytes.
    std::copy_n(reinterpret_cast<u8*>(words), sizeof words, table + 4);
    CHECK_EQ(sys::ioctl(sel.screen.tty, console_request::control, table), 0);
    sel.screen.write("a.b c");
    CHECK_EQ(sel.select(1, 1, 1, 1, selection_mode::by_word), 0);
    CHECK_EQ(sel.pasted(), "a.b");
}

TEST_CASE(a_paste_that_cannot_go_on_can_be_interrupted)
{
    selector sel;
    sel.screen.write(std::string(79, 'p'));
    CHECK_EQ(sel.select(1, 1, 80, 1, selection_mode::by_line), 0);
    // Nobody reads, so the input fills and the terminal throttles; the paster must still die.
    pid_t paster = spawn([&] {
        u8 paste = console_control::paste_selection;
        for (;;)
            sys::ioctl(sel.screen.tty, console_request::control, &paste);
    });
    sleep_ms(300);
    CHECK_EQ(sys::kill(paster, SIGTERM), 0);
    // Death by a signal leaves the bare signal number as the wait status, so this also shows that
    // the paster did not exit by itself.
    CHECK_EQ(wait_for(paster), SIGTERM);
    receive(sel.screen.tty);
}
