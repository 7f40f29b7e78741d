// The kernel log, and who gets to see what of it.
// @module core_scenes
// @expect abcdef
// @reject only for the log

#include "support/tasks.h"

namespace {

// Plays scenes that print to the kernel log and compares what syslog returns, or what the serial
// port sends, with the expected bytes. Reads go through read_log into one shared buffer, so a
// returned view holds only until the next read. The read command consumes the log, while read_all
// leaves it in place, which makes the order of the calls part of each test.
constexpr long log_size = 16 * KB;

// Twice the size of the ring, so a full read is never cut by the buffer.
char text[2 * log_size];

std::string_view read_log(log_command command, int length = sizeof text)
{
    long count = sys::syslog(command, text, length);
    REQUIRE(count >= 0, "syslog gave %ld", count);
    return {text, size_t(count)};
}

} // namespace

TEST_CASE(every_line_is_logged_with_its_level)
{
    clear_kernel_log();
    play_scene("mixed_lines");
    // A short read_all returns the end of the log, not its beginning. <8> is no level, so that
    // line gets the default <4> and keeps <8> as text.
    CHECK_EQ(read_log(log_command::read_all, 5), "<8>x\n");
    CHECK_EQ(read_log(log_command::read_all_and_clear),
             "<4>abcdef\n<7>only for the log<1>\n<3>one\n<4><8>x\n");
    CHECK_EQ(read_log(log_command::read_all), "");
}

TEST_CASE(the_console_level_decides_what_is_shown)
{
    needs_simulator();
    auto bytes_shown = [](log_command command, int level) {
        CHECK_EQ(sys::syslog(command, nullptr, level), 0);
        long before = simulator("get uart.sent");
        play_scene("mixed_lines");
        return simulator("get uart.sent") - before;
    };
    CHECK_EQ(bytes_shown(log_command::consoles_off, 0), 0);
    // Level 4 shows only what is more urgent than 4, here the <3> line. The level prefix is not
    // sent, and each newline goes out as \r\n.
    CHECK_EQ(bytes_shown(log_command::set_console_level, 4), strlen("one\r\n"));
    CHECK_EQ(bytes_shown(log_command::consoles_on, 0), strlen("abcdef\r\none\r\n<8>x\r\n"));
}

TEST_CASE(the_ring_keeps_the_latest_and_a_read_consumes_it)
{
    play_scene("flood_log");
    std::string_view all = read_log(log_command::read_all);
    CHECK_EQ(all.size(), log_size);
    CHECK(all.ends_with("<7>001998\n<7>001999\n"));

    // 2000 lines of 10 bytes: the oldest 3616 bytes are gone.
    CHECK_EQ(read_log(log_command::read, 4), "361\n");
    CHECK_EQ(read_log(log_command::read, 1000).size(), 1000);
    CHECK_EQ(sys::syslog(log_command::read, bad_pointer(), 10), -EFAULT);
    CHECK(read_log(log_command::read).starts_with("<7>000462\n"));

    handle_signal(SIGALRM, [](int) {});
    sys::alarm(1);
    CHECK_EQ(sys::syslog(log_command::read, text, 1), -EINTR);

    pid_t reader = spawn([] { CHECK_EQ(read_log(log_command::read, 6), "<4>abc"); });
    // Lets the reader go to sleep on the empty log before the scene wakes it.
    let_others_run();
    play_scene("mixed_lines");
    CHECK_EQ(wait_for(reader), 0);
}

TEST_CASE(arguments_and_privilege_are_checked)
{
    CHECK_EQ(sys::syslog(log_command::set_console_level, nullptr, 0), -EINVAL);
    CHECK_EQ(sys::syslog(log_command::set_console_level, nullptr, 9), -EINVAL);
    CHECK_EQ(sys::syslog(log_command{9}, nullptr, 0), -EINVAL);
    CHECK_EQ(sys::syslog(log_command::read_all, nullptr, 1), -EINVAL);
    CHECK_EQ(sys::syslog(log_command::read_all, text, -1), -EINVAL);
    CHECK_EQ(sys::syslog(log_command::read_all, bad_pointer(), 1), -EFAULT);

    sys::setuid(ordinary_user);
    CHECK_EQ(sys::syslog(log_command::read_all, text, 1), 1);
    CHECK_EQ(sys::syslog(log_command::clear, nullptr, 0), -EPERM);
}
