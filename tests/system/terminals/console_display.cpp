// Palettes, fonts and displays that take the consoles over, on the rig.
// @builtin console_rig --wrap=_Z15early_tty_setupmm --wrap=_Z20console_unimap_setupv

#include "support/console_screen.h"

#include <algorithm>

namespace {

// Each glyph takes 32 bytes in the font requests, whatever its height; the unused rows follow the
// used ones.
constexpr unsigned glyph_bytes = 32;

// Nothing undoes a take-over when a case ends, so each case that calls this calls it again with
// {0, 25, 80}.
void take_over(const console_screen& screen, rig_settings settings)
{
    rig_take_over request{0, 62, 1, settings};
    CHECK_EQ(sys::ioctl(screen.rig, rig_request::take_over, &request), 0);
}

} // namespace

TEST_CASE(palette_entries_are_set_and_restored)
{
    console_screen screen;
    screen.write("\033]P1ff0000");
    rig_state state = screen.state();
    CHECK(state.palette[3] == 255 && state.palette[4] == 0 && state.palette[5] == 0);
    screen.write("\033]R");
    state = screen.state();
    CHECK(state.palette[3] == 170 && state.palette[4] == 0 && state.palette[5] == 0);

    u8 map[48];
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_colour_map, map), 0);
    CHECK_EQ(map[3], 170);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_colour_map, bad_pointer<u8>()), -EFAULT);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_colour_map, map), 0);
    CHECK_EQ(map[3], 170);
    map[3] = 200;
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_colour_map, map), 0);
    CHECK_EQ(screen.state().palette[3], 200);
    map[3] = 170;
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_colour_map, map), 0);
}

TEST_CASE(fonts_reach_the_display_with_their_height)
{
    console_screen screen;
    std::vector<u8> font(256 * glyph_bytes);
    // Row 13 is the last that any glyph uses. The request carries no height, so it is measured
    // from the rows in use: 13 + 1 is 14.
    for (unsigned glyph = 0; glyph < 256; ++glyph)
        font[glyph * glyph_bytes + 13] = 0x18;
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_font, font.data()), 0);
    CHECK_EQ(screen.state().font_height, 14);

    console_font_request request{.op = console_font_request::set,
                                 .flags = 0,
                                 .width = 8,
                                 .height = 16,
                                 .count = 513,
                                 .data = u32(address_of(font.data()))};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::font_operation, &request), -EINVAL);
    // In graphics mode even a valid count of 256 is refused, so the second -EINVAL comes from the
    // mode, while the first came from 513 being one more than the limit of 512.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_display_mode, 1), 0);
    request.count = 256;
    CHECK_EQ(sys::ioctl(screen.tty, console_request::font_operation, &request), -EINVAL);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_display_mode, 0), 0);

    std::vector<u8> back(256 * glyph_bytes);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_font, back.data()), 0);
    CHECK(back == font);

    // Glyphs two bytes wide are measured across both bytes of each row: here only the right half
    // of row 9 is used. This display takes no such font, but it is asked with height 10.
    std::vector<u8> wide(2 * 256 * glyph_bytes);
    for (unsigned glyph = 0; glyph < 256; ++glyph)
        wide[(glyph * glyph_bytes + 9) * 2 + 1] = 0x80;
    request = {.op = console_font_request::set,
               .flags = console_font_request::old_style,
               .width = 16,
               .height = 0,
               .count = 256,
               .data = u32(address_of(wide.data()))};
    screen.reset();
    // The result is left unchecked, since the display refuses; the log still shows the height it
    // was asked for.
    sys::ioctl(screen.tty, console_request::font_operation, &request);
    std::vector<rig_log_entry> log = screen.log();
    auto asked = std::ranges::find(log, rig_call::font_op, &rig_log_entry::call);
    CHECK(asked != log.end() && asked->arguments[2] == 10);
}

TEST_CASE(a_display_of_another_size_takes_over)
{
    console_screen screen;
    unipair euro{0x20ac, 69};
    unimap_desc desc{1, u32(address_of(&euro))};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::add_unicode_map, &desc), 0);
    screen.reset();
    screen.write("kept\r\n");
    take_over(screen, {rig_option::optional_slots, 30, 100});
    CHECK(screen.rows() == 30 && screen.cols() == 100);
    descriptor text{open_vcs(1)};
    CHECK_EQ(sys::lseek(text, 0, SEEK_END), 3000);
    // The sequence counts from 1 and cell() from 0, column first.
    screen.write("\033[30;100Hz");
    CHECK_EQ(screen.cell(99, 29) & 0xff, 'z');
    screen.check_grid("a take-over by a larger display");
    screen.write("\033[?5h");
    screen.check_grid("inverting through the display");
    screen.write("\033[?5l");
    take_over(screen, {0, 25, 80});
    CHECK(screen.rows() == 25 && screen.cols() == 80);
    screen.check_grid("a take-over back");

    // The console keeps its own Unicode map through both.
    screen.write("\033[H\033%G\xe2\x82\xac\033%@");
    // The three bytes are U+20AC in UTF-8, which the map added at the start sends to glyph 69. The
    // reset after it takes that map away again.
    CHECK_EQ(screen.cell(0, 0) & 0xff, 69);
    unimap_init init{};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::reset_font, &init), 0);
}

TEST_CASE(monochrome_attributes)
{
    console_screen screen;
    take_over(screen, {rig_option::mono, 25, 80});
    screen.reset();
    screen.write("\033[4mA\033[0;7mB\033[0;1mC");
    // The low byte is the letter, the high byte its attribute: 1 is normal intensity, underline
    // adds 4 to make 5, reverse adds 8 to make 9, and bold is intensity 2.
    CHECK_EQ(screen.cell(0, 0), 0x0541);
    CHECK_EQ(screen.cell(1, 0), 0x0942);
    CHECK_EQ(screen.cell(2, 0), 0x0243);
    screen.reset();
    take_over(screen, {0, 25, 80});
    screen.reset();
    CHECK_EQ(screen.cell(0, 0), blank_cell);
}

TEST_CASE(a_display_of_512_glyphs)
{
    console_screen screen;
    take_over(screen, {rig_option::glyphs_512, 25, 80});
    screen.reset();
    std::vector<u8> font(256 * glyph_bytes);
    // The request has room for 256 glyphs only, and this font has 512.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_font, font.data()), -ENOSPC);
    screen.write("\033%G\xef\x85\x81");
    // The bytes are U+F141, which stands for glyph 0x141 directly. The cell keeps 0x41 in its low
    // byte and the ninth bit as 0x0800, added to the attribute 0x0700.
    CHECK_EQ(screen.cell(0, 0), 0x0f41);
    screen.check_grid("a glyph above 255");
    screen.write("\033%@");
    take_over(screen, {0, 25, 80});
    screen.reset();
}

TEST_CASE(a_display_that_scrolls_the_buffer_itself)
{
    console_screen screen;
    take_over(screen, {rig_option::display_scrolls, 25, 80});
    screen.reset();
    // The line feed on row 25 scrolls the whole screen up, so "top" is lost and "bottom" is in row
    // 24. The one on row 10 scrolls only rows 5 to 10, lifting "region" to row 9, and the reverse
    // index at row 5 brings it back to row 10.
    screen.write("top\033[25;1Hbottom\n\033[5;10r\033[10;1Hregion\n\033[5;1H\033M");
    CHECK_EQ(screen.text(0), "");
    CHECK_EQ(screen.text(23), "bottom");
    CHECK_EQ(screen.text(8), "");
    CHECK_EQ(screen.text(9), "region");
    screen.check_grid("scrolls that the display did");
    take_over(screen, {0, 25, 80});
}
