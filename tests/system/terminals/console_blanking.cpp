// Blanking the rig's display after a while without keys, and powering it down.
// @builtin console_rig --wrap=_Z15early_tty_setupmm --wrap=_Z20console_unimap_setupv
// @seconds 400
// @skip gxemul minutes of ticks are minutes of the host's time there

#include "support/console_screen.h"

namespace {

constexpr long minute_ms = 60 * 1000;
constexpr u8 letter_q = 16;

std::vector<u32> blank_levels(const console_screen& screen)
{
    std::vector<u32> levels;
    for (const rig_log_entry& entry : screen.log())
        if (entry.call == rig_call::blank)
            levels.push_back(entry.arguments[0]);
    return levels;
}

} // namespace

TEST_CASE(the_screen_blanks_and_powers_down_after_its_intervals)
{
    console_screen screen;
    u8 mode[2] = {console_control::set_blank_mode, 1};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::control, mode), 0);
    screen.write("\033[9;1]\033[14;1]");
    screen.log();
    sleep_ms(minute_ms - 1000);
    CHECK(blank_levels(screen).empty());
    sleep_ms(2000);
    CHECK(blank_levels(screen) == std::vector<u32>({1, 2}));
    screen.write("still blank");
    sleep_ms(minute_ms);
    CHECK(blank_levels(screen) == std::vector<u32>({4}));

    tap(screen.rig, letter_q);
    sleep_ms(50);
    CHECK(blank_levels(screen) == std::vector<u32>({0}));
    screen.check_grid("unblanking");

    // Graphics mode blanks at once, for graphics; text mode brings the screen back.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_display_mode, 1), 0);
    CHECK(blank_levels(screen) == std::vector<u32>({u32(-1)}));
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_display_mode, 0), 0);
    CHECK(blank_levels(screen) == std::vector<u32>({0}));
}

TEST_CASE(without_an_interval_the_screen_stays_on)
{
    console_screen screen;
    screen.write("\033[9;0]");
    screen.log();
    sleep_ms(3 * minute_ms);
    CHECK(blank_levels(screen).empty());
    screen.write("\033[9;100]");
}
