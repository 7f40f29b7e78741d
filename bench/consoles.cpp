// The virtual console on the rig's display: text, scrolls and switches.
// @builtin console_rig --wrap=_Z15early_tty_setupmm --wrap=_Z20console_unimap_setupv

#include "support/console_screen.h"
#include "support/cost.h"

namespace {

// Drives a raw console through its tty and divides each cost by the characters written or the
// cells affected. The three tests fill the screen with text, scroll it a line at a time, and
// switch between two consoles.
constexpr unsigned screen_cells = 80 * 25;

} // namespace

TEST_CASE(text)
{
    constexpr unsigned rounds = 20;
    console_screen screen;
    make_raw(screen.tty);
    make_blocking(screen.tty);
    // Homes the cursor and then writes 1,999 characters, one short of the 2,000 cells, so that no
    // round reaches the last cell and scrolls.
    std::string page = "\033[H" + std::string(screen_cells - 1, 'x');
    screen.write(page);
    report_cost("console text, a byte",
                measure(rounds, [&] { sys::write(screen.tty, page.data(), page.size()); }),
                rounds * page.size(), 60);
}

TEST_CASE(scroll)
{
    constexpr unsigned rounds = 200;
    console_screen screen;
    make_raw(screen.tty);
    // With the cursor on the bottom row, each newline scrolls the whole screen.
    screen.write("\033[25;1H");
    report_cost("console full-screen scroll, a cell",
                measure(rounds, [&] { sys::write(screen.tty, "\n", 1); }), rounds * screen_cells,
                30);
}

TEST_CASE(switch)
{
    constexpr unsigned rounds = 20;
    console_screen screen;
    descriptor second{open_console(2)};
    report_cost("console switch, a cell redrawn",
                measure(rounds,
                        [&] {
                            sys::ioctl(screen.tty, console_request::activate, 2);
                            // Waiting for the switch keeps the next request from overtaking it.
                            sys::ioctl(screen.tty, console_request::wait_active, 2);
                            sys::ioctl(screen.tty, console_request::activate, 1);
                            sys::ioctl(screen.tty, console_request::wait_active, 1);
                        }),
                2 * rounds * screen_cells, 25);
}
