// Allocating, switching, freeing and resizing consoles on the rig's display.
// @builtin console_rig --wrap=_Z15early_tty_setupmm --wrap=_Z20console_unimap_setupv

#include "runtime/signals.h"
#include "support/console_screen.h"

#include <algorithm>

namespace {

namespace key {
constexpr u8 alt = 56, f1 = 59;
}

constexpr int release_signal = 16, acquire_signal = 17; // the two signals left to users

// Changed by signal handlers, so they are volatile: the waiting loops must read them afresh on
// each pass.
volatile int releases, acquires, window_changes;

unsigned active(int tty)
{
    return ask<vt_stat>(tty, console_request::get_state).active;
}

// The first call just asks for the switch and the second sleeps until the console is in front. Use
// it where the switch is bound to happen; where it may be refused, try_switch() does not wait for
// it.
void switch_to(int tty, unsigned console)
{
    CHECK_EQ(sys::ioctl(tty, console_request::activate, console), 0);
    CHECK_EQ(sys::ioctl(tty, console_request::wait_active, console), 0);
}

// A refused switch is not reported by the request itself, which still returns 0. The answer is
// therefore the console found in front after a short pause.
long try_switch(int tty, unsigned console)
{
    CHECK_EQ(sys::ioctl(tty, console_request::activate, console), 0);
    sleep_ms(30);
    return active(tty);
}

} // namespace

TEST_CASE(consoles_are_allocated_and_switched)
{
    console_screen screen;
    // Valid console numbers here run from 1 to 63, so both neighbours of that range are tried.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::activate, 0), -ENXIO);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::activate, 64), -ENXIO);
    switch_to(screen.tty, 2);
    vt_stat state = ask<vt_stat>(screen.tty, console_request::get_state);
    CHECK_EQ(state.active, 2);
    CHECK_EQ(state.state & 3, 3);

    // The foreground console follows, for the device of the foreground console too.
    descriptor foreground{open_node("/tmp/tty0", console_major, 0, O_RDWR | O_NOCTTY)};
    // The escape sequence clears the screen and homes the cursor, so the text starts in the first
    // cell. The count covers its two bytes and the seven of " on two".
    CHECK_EQ(send(foreground, "\033c on two"), 9);
    descriptor two{open_vcs(2)};
    char text[7] = {};
    // Six bytes are read into a zeroed array of seven, which leaves a terminator for the string
    // view below.
    CHECK_EQ(sys::pread(two, text, 6, 0), 6);
    CHECK_EQ(std::string_view(text), " on tw");

    // Alt has to be down while F1 is tapped, and is let go afterwards so that it does not modify
    // later keys.
    press(screen.rig, key::alt);
    tap(screen.rig, key::f1);
    press(screen.rig, key::alt, false);
    CHECK_EQ(active(screen.tty), 1);
    std::vector<rig_log_entry> log = screen.log();
    // One switch went to console 2 and one came back.
    CHECK(count_calls(log, rig_call::switch_console) >= 2);
    screen.check_grid("a switch back");
    // No process has taken charge of this console's switches, so there is none to acknowledge.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::release_display, 2), -EINVAL);
}

TEST_CASE(a_process_controls_its_console_switches)
{
    console_screen screen;
    switch_to(screen.tty, 2);
    // The child takes charge of console 2 and answers two release requests in turn. The file tells
    // the parent that its handlers and switch mode are in place; a switch asked for earlier would
    // go through unasked.
    pid_t owner = spawn([] {
        handle_signal(release_signal, [](int) { releases = releases + 1; });
        handle_signal(acquire_signal, [](int) { acquires = acquires + 1; });
        descriptor two{open_console(2)};
        CHECK_EQ(control_switches(two, release_signal, acquire_signal), 0);
        write_file("/tmp/ready", "");
        // Each attempt to leave console 2 sends the release signal, so the counter tells which
        // request is being answered.
        while (releases == 0)
            sleep_ms(10);
        // Argument 0 refuses the pending switch and console 2 stays in front; argument 1, further
        // down, lets it go ahead.
        CHECK_EQ(sys::ioctl(two, console_request::release_display, 0), 0);
        while (releases == 1)
            sleep_ms(10);
        CHECK_EQ(sys::ioctl(two, console_request::release_display, 1), 0);
        sys::exit(0);
    });
    while (sys::access("/tmp/ready", 0) != 0)
        sleep_ms(10);
    // The first request is refused, the second acknowledged.
    CHECK_EQ(try_switch(screen.tty, 1), 2);
    sleep_ms(50);
    // Checked again after the refusal has had time to arrive, so a switch that was merely late
    // would be noticed.
    CHECK_EQ(active(screen.tty), 2);
    // Waiting is right this time, as the owner grants its second request.
    switch_to(screen.tty, 1);
    CHECK_EQ(wait_for(owner), 0);
    sys::unlink("/tmp/ready");

    // With the owner gone, the switch resets the console, here left in graphics mode with a raw
    // keyboard, to automatic text and goes on, showing the screen again.
    switch_to(screen.tty, 2);
    // The parent's own descriptor keeps the console open after the child has gone, so its modes
    // can be queried below.
    descriptor two{open_console(2)};
    vt_switch_mode mode{.mode = 1,
                        .wait = 0,
                        .release_signal = release_signal,
                        .acquire_signal = acquire_signal,
                        .forced_release_signal = 0};
    // The child sets the modes and exits, leaving a console under the control of a process that no
    // longer exists to receive the release signal.
    CHECK_EQ(in_child([&] {
                 CHECK_EQ(sys::ioctl(two, console_request::set_switch_mode, &mode), 0);
                 CHECK_EQ(sys::ioctl(two, console_request::set_display_mode, 1), 0);
                 CHECK_EQ(sys::ioctl(two, console_request::set_keyboard_mode, keyboard_mode::raw),
                          0);
             }),
             0);
    screen.log();
    CHECK_EQ(try_switch(screen.tty, 1), 1);
    // Mode 0 is automatic switching, in which no process is asked.
    CHECK_EQ(ask<vt_switch_mode>(two, console_request::get_switch_mode).mode, 0);
    CHECK_EQ(ask(two, console_request::get_display_mode), 0);
    CHECK_EQ(ask(two, console_request::get_keyboard_mode), keyboard_mode::translate);
    std::vector<rig_log_entry> log = screen.log();
    CHECK(std::ranges::any_of(log, [](const rig_log_entry& entry) {
        return entry.call == rig_call::blank && entry.arguments[0] == 0;
    }));
}

TEST_CASE(graphics_mode_and_the_lock_hold_switches_back)
{
    console_screen screen;
    switch_to(screen.tty, 1);
    // Mode 1 is graphics and 0 is text. With automatic switching, a console in graphics mode is
    // not left, so the switch to 2 has no effect.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_display_mode, 1), 0);
    CHECK_EQ(ask(screen.tty, console_request::get_display_mode), 1);
    CHECK_EQ(try_switch(screen.tty, 2), 1);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_display_mode, 0), 0);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_display_mode, 7), -EINVAL);

    // The lock holds for the whole system and not just this console, so it must be undone before
    // anything else can switch.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::lock_switch), 0);
    CHECK_EQ(try_switch(screen.tty, 2), 1);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::unlock_switch), 0);
    CHECK_EQ(try_switch(screen.tty, 2), 2);
    switch_to(screen.tty, 1);
}

TEST_CASE(consoles_are_freed_when_unused)
{
    console_screen screen;
    // Console 1 is in use by the screen itself and cannot be freed, which is also why the first
    // free number below is 2.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::deallocate, 1), -EBUSY);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::deallocate, 64), -ENXIO);
    CHECK_EQ(ask(screen.tty, console_request::first_free), 2);
    long before = 0;
    for (unsigned round = 0; round < 20; ++round) {
        CHECK_EQ(sys::ioctl(screen.tty, console_request::activate, 5), 0);
        CHECK_EQ(sys::ioctl(screen.tty, console_request::wait_active, 5), 0);
        // The console in front counts as busy, so console 5 must be left before it can be freed.
        switch_to(screen.tty, 1);
        CHECK_EQ(sys::ioctl(screen.tty, console_request::deallocate, 5), 0);
        descriptor gone{open_vcs(5)};
        // The plus sign turns the descriptor into its plain number, which is the error code when
        // the open failed.
        CHECK_EQ(+gone, -ENXIO);
        // The first rounds may allocate things that are kept for good, so the baseline waits for
        // the third. The 17 rounds after it may move free memory by at most 8 KB, whereas losing
        // one 4 KB page in each would cost 68.
        if (round == 2)
            before = memory_figure("MemFree:");
    }
    CHECK_RANGE(memory_figure("MemFree:"), before - 8, before + 8);
    // Number 0 stands for all unused consoles and succeeds even if there is nothing to free.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::deallocate, 0), 0);
}

TEST_CASE(a_console_is_there_only_when_whole)
{
    needs_simulator();
    console_screen screen;
    // Round n makes the nth allocation fail while console 9 is opened, so successive rounds walk
    // through the allocations on that path. The loop ends at the first open that no failure
    // touched.
    for (unsigned n = 1;; ++n) {
        char line[32];
        bounded_writer{line}.print("fail kmalloc %u", n);
        simulator(line);
        descriptor tty{open_console(9)};
        // Turned off before anything else is opened, so that the look at the cells below cannot be
        // the one to fail.
        simulator("fail off");
        bool failed = simulator("get failed") != 0;
        descriptor cells{open_vcs(9)};
        // If the terminal could not be opened, its cells must be absent too; a half-made console
        // would show up here.
        if (tty < 0)
            CHECK_EQ(+cells, -ENXIO, "allocation %u", n);
        else
            CHECK(cells >= 0);
        if (!failed)
            break;
        if (tty >= 0)
            CHECK_EQ(sys::ioctl(screen.tty, console_request::deallocate, 9), -EBUSY);
    }
    // The last descriptor was closed on leaving the loop. Until that close has finished the
    // console would still count as busy.
    sleep_ms(10);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::deallocate, 9), 0);
}

TEST_CASE(resizing_keeps_the_bottom_rows_and_tells_the_group)
{
    console_screen screen;
    screen.reset();
    for (unsigned row = 0; row < 25; ++row) {
        char line[16];
        bounded_writer{line}.print("\033[%u;1Hline%u", row + 1, row);
        screen.write(line);
    }
    handle_signal(SIGWINCH, [](int) { window_changes = window_changes + 1; });
    // The group in the foreground hears of the change.
    pid_t group = sys::getpid();
    // Only a session leader can gain a controlling terminal. With a new session, opening the
    // console below acquires it, and its foreground group can then be set to this process.
    sys::setsid();
    descriptor controlling{open_console(1, O_RDWR)};
    CHECK_EQ(sys::ioctl(controlling, tty_request::set_foreground_group, &group), 0);

    vt_sizes huge{1000, 1000, 0};
    // A cell takes two bytes, so this would need 2,000,000 bytes of screen memory.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::resize, &huge), -ENOMEM);
    vt_sizes widest{65535, 65535, 0};
    // The number of cells, 65535 * 65535 = 4,294,836,225, just fits in 32 bits, but twice that
    // does not. A size computed in 32 bits would wrap instead of being refused.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::resize, &widest), -ENOMEM);
    CHECK_EQ(screen.rows(), 25);

    vt_sizes smaller{20, 90, 0};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::resize, &smaller), 0);
    CHECK(screen.rows() == 20 && screen.cols() == 90);
    // Going from 25 rows to 20 drops the top five, so old row 5 becomes row 0 and old row 24
    // becomes row 19.
    CHECK_EQ(screen.text(0), "line5");
    CHECK_EQ(screen.text(19), "line24");
    // Columns 80 to 89 are new and must be filled with blanks.
    CHECK_EQ(screen.cell(85, 0), blank_cell);
    descriptor text{open_vcs(1)};
    // The device holds one byte for each cell: 20 * 90 = 1800.
    CHECK_EQ(sys::lseek(text, 0, SEEK_END), 1800);
    sleep_ms(20);
    CHECK_EQ(window_changes, 1);
    // Asking for the size already in force succeeds but must not signal again, so the count stays
    // at 1.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::resize, &smaller), 0);
    sleep_ms(20);
    CHECK_EQ(window_changes, 1);
    tty_winsize size = ask<tty_winsize>(screen.tty, tty_request::get_window_size);
    CHECK(size.rows == 20 && size.columns == 90);

    // A live selection, the pointer and the cursor survive a shrink.
    u8 select[11] = {console_control::set_selection, 1, 0, 1, 0, 40, 0, 10, 0, 0, 0};
    // The subcode byte is followed by five 16-bit values without padding, hence 1 + 5 * 2 = 11
    // bytes. The selection stays live through the resize that follows.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::control, select), 0);
    vt_sizes back{25, 80, 0};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::resize, &back), 0);
    screen.check_grid("a resize");
    u8 clear[11] = {console_control::set_selection, 1, 0, 1, 0, 1, 0, 1, 0, 4, 0};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::control, clear), 0);
    screen.check_grid("clearing the selection after a resize");
}

// The rig's grid is smaller than such a console; what lies beyond it is not drawn, and the
// console itself works to its last cell.
TEST_CASE(a_console_larger_than_the_display)
{
    console_screen screen;
    screen.reset();
    constexpr u16 rows = 180, cols = 156;
    vt_sizes large{rows, cols, 0};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::resize, &large), 0);
    CHECK(screen.rows() == rows && screen.cols() == cols);
    constexpr size_t font_bytes = 256 * 32;
    std::vector<u8> font(font_bytes, 0x5a), font_after(font_bytes);
    // A font of 256 glyphs at 32 bytes each, filled with a pattern so that a stray write into font
    // memory shows when it is read back.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_font, font.data()), 0);
    rig_state before = screen.state();
    screen.write("\033[1;1Habc\033[1;1H\033[2@");          // cells moved within the grid
    screen.write("\033[100;150Hwxyz\033[100;150H\033[4@"); // and on a row below it
    screen.write("\033[101;155Hq\033[101;150H\033[3P");
    CHECK_EQ(screen.text(0), "  abc");
    // 'w' was written at column 150 and pushed right by four to 154, which is index 153 counted
    // from zero.
    CHECK_EQ(screen.cell(153, 99), 0x0700 | 'w');
    // 'q' stood at column 155; deleting three cells to its left pulls it to 152, index 151.
    CHECK_EQ(screen.cell(151, 100), 0x0700 | 'q');
    screen.write("\033[180;1H");
    for (unsigned line = 0; line < 70; ++line)
        screen.write("scrolled\n");
    // The newline after the last text scrolls once more, so that text ends up one row above the
    // bottom.
    CHECK_EQ(screen.text(rows - 2), "scrolled");
    // What the display keeps beside its grid is as it was.
    rig_state after = screen.state();
    CHECK_EQ(after.torn_calls, 0U);
    CHECK(std::ranges::equal(after.palette, before.palette));
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_font, font_after.data()), 0);
    CHECK(font_after == font);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::reset_font), 0);

    vt_sizes back{25, 80, 0};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::resize, &back), 0);
    screen.check_grid("a console larger than the display");
}

TEST_CASE(writes_that_fault_meet_resizes_and_frees)
{
    // The writer's pages come from a file, so each first touch may sleep for the disk while the
    // other process resizes the console under it or frees and makes another.
    console_screen screen;
    constexpr size_t size = 64 * 1024;
    std::string text(size, 'r');
    // Newlines lie 97 bytes apart, more than either width used below, so lines wrap as well as
    // scroll at both sizes.
    for (size_t at = 80; at < size; at += 97)
        text[at] = '\n';
    REQUIRE_EQ(write_file("/tmp/text", text), 0);
    pid_t changer = spawn([] {
        descriptor tty{open_console(1)};
        vt_sizes sizes[] = {{20, 90, 0}, {25, 80, 0}};
        for (unsigned round = 0;; ++round) {
            // Results are ignored, since any of these calls may fail depending on what the writer
            // is doing. The sizes alternate until the process is killed.
            sys::ioctl(tty, console_request::resize, &sizes[round % 2]);
            sys::ioctl(tty, console_request::activate, 7);
            sys::ioctl(tty, console_request::activate, 1);
            sys::ioctl(tty, console_request::deallocate, 7);
            sleep_ms(1);
        }
    });
    for (unsigned round = 0; round < 8; ++round) {
        descriptor file{sys::open("/tmp/text", O_RDONLY)};
        long address = sys::mmap(0, size, PROT_READ, MAP_PRIVATE, file, 0);
        REQUIRE(address > 0);
        descriptor tty{open_console(1)};
        // The write must report its full 65536 bytes, however often the console changed size while
        // it slept.
        CHECK_EQ(sys::write(tty, pointer_to<char>(address_t(address)), size), long(size));
        sys::munmap(pointer_to<char>(address_t(address)), size);
    }
    sys::kill(changer, SIGKILL);
    wait_for(changer);
    // The changer may have been killed at either size and with console 7 in front, so both are put
    // back before the grid is compared.
    vt_sizes back{25, 80, 0};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::resize, &back), 0);
    switch_to(screen.tty, 1);
    screen.check_grid("writes among resizes");
}
