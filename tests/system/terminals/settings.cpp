// A terminal's settings in all their layouts, and the requests that are refused.

#include "support/terminal.h"

namespace {

// Compares records byte for byte, so a field that a test does not mention counts as well. The view
// borrows the record: that of a temporary is valid only until the end of the full expression.
std::string_view bytes_of(const auto& record)
{
    return {reinterpret_cast<const char*>(&record), sizeof record};
}

} // namespace

TEST_CASE(the_console_starts_with_the_defaults)
{
    // In order: the input, output, control and local modes, the discipline, and the characters by
    // index. Characters not listed are zero and must be zero in the kernel's answer too.
    termios expected{0x500, 0x5, 0xcbd,
                     0xb3b, 0,   {3, 28, 127, 21, 1, 0, 0, 0, 17, 19, 26, 0, 18, 15, 23, 22, 4}};
    CHECK_EQ(bytes_of(settings_of(standard_input)), bytes_of(expected));
    CHECK_EQ(sys::fcntl(standard_input, F_GETFL) & O_NONBLOCK, 0);

    char byte;
    CHECK_EQ(sys::lseek(standard_input, 0, SEEK_SET), -ESPIPE);
    CHECK_EQ(sys::pread(standard_input, &byte, 1, 0), -ESPIPE);
    CHECK_EQ(sys::pwrite(standard_input, &byte, 1, 0), -ESPIPE);
}

TEST_CASE(a_master_sets_its_slave)
{
    pty_pair pair;
    // HUPCL shows that a change made through the master reaches the slave. The rest of the request
    // is overruled: a pseudo-terminal stays at eight bits without parity and with its receiver on.
    change_modes(pair.master, {.control = CS7 | PARENB | HUPCL}, {.control = CSIZE | CREAD});
    CHECK_EQ(settings_of(pair.slave).c_cflag, B38400 | CS8 | CREAD | HUPCL);

    // A complete line would be readable on the slave at once, so EAGAIN below proves that the
    // flush through the master discarded the slave's input.
    send(pair.master, "stale\n");
    CHECK_EQ(tell(pair.master, tty_request::flush_and_set_settings, settings_of(pair.slave)), 0);
    CHECK_EQ(receive(pair.slave), failure(EAGAIN));

    // Any non-zero argument counts as on and reads back as 1. Unlike the settings, the flag is
    // each side's own, so the master still reports 0.
    CHECK_EQ(tell(pair.slave, tty_request::set_soft_carrier, 7), 0);
    CHECK_EQ(ask(pair.slave, tty_request::get_soft_carrier), 1);
    CHECK_EQ(ask(pair.master, tty_request::get_soft_carrier), 0);
}

TEST_CASE(locked_settings_stay)
{
    pty_pair pair;
    // Set bits mark what is locked and are not values to be set. Likewise the 1 for VSUSP locks
    // that character; it does not become the character.
    termios locked{.c_cflag = CLOCAL, .c_lflag = ~0U};
    locked.c_cc[VSUSP] = 1;
    as_ordinary_user(
        [&] { CHECK_EQ(tell(pair.slave, tty_request::set_locked_settings, locked), -EPERM); });
    CHECK_EQ(tell(pair.slave, tty_request::set_locked_settings, locked), 0);
    // Set through the slave and read through the master: both sides reach the same locks.
    CHECK_EQ(bytes_of(ask<termios>(pair.master, tty_request::get_locked_settings)),
             bytes_of(locked));

    termios expected = settings_of(pair.slave);
    // The input modes are not locked, so IXOFF gets through, while clearing ECHO has no effect.
    change_modes(pair.slave, {.input = IXOFF}, {.local = ECHO});
    tell(pair.slave, tty_request::set_local_characters, old_local_characters{1, 2, 3, 4, 5, 6});
    // The soft carrier is no setting that the locks hold: it changes, locked or not.
    CHECK_EQ(tell(pair.slave, tty_request::set_soft_carrier, 1), 0);
    CHECK_EQ(ask(pair.slave, tty_request::get_soft_carrier), 1);
    expected.c_cflag |= CLOCAL;
    expected.c_iflag |= IXOFF;
    expected.c_cc[VREPRINT] = 3;
    expected.c_cc[VEOL2] = 4;
    expected.c_cc[VWERASE] = 5;
    expected.c_cc[VLNEXT] = 6;
    CHECK_EQ(bytes_of(settings_of(pair.slave)), bytes_of(expected));
    // The first two places both report 0x1a, the locked suspend character; the 1 and 2 sent for
    // them leave no trace. The other four come back as they were set.
    CHECK_EQ(bytes_of(ask<old_local_characters>(pair.slave, tty_request::get_local_characters)),
             "\x1a\x1a\3\4\5\6");

    CHECK_EQ(tell(pair.slave, tty_request::set_soft_carrier, 0), 0);
    CHECK_EQ(ask(pair.slave, tty_request::get_soft_carrier), 0);

    // Locks outlive the pair.
    tell(pair.slave, tty_request::set_locked_settings, termios{});
}

TEST_CASE(the_old_layout_keeps_what_it_lacks)
{
    pty_pair pair;
    // The old layout has 16-bit modes and no room for this flag. Having it set shows whether a
    // change through the old layout loses it.
    change_modes(pair.slave, {.control = CRTSCTS});
    termios expected = settings_of(pair.slave);
    auto old = ask<old_termios>(pair.slave, tty_request::get_old_settings);
    // Each mode is two bytes, low byte first: 0x0500, 0x0005, 0x00bf and 0x0b3b. The discipline
    // and the first eight characters follow. The literal needs its sv suffix because it begins
    // with a zero byte.
    CHECK_EQ(bytes_of(old), "\0\5\5\0\xbf\0\x3b\x0b\0\3\x1c\x7f\x15\1\0\0\0"sv);

    // The old and the expected record get the same two changes. Everything else, including the
    // characters past the eighth, must be as before.
    expected.c_lflag = old.c_lflag = ISIG;
    expected.c_cc[VSWTCH] = old.c_cc[VSWTCH] = 9;
    CHECK_EQ(tell(pair.slave, tty_request::set_old_settings, old), 0);
    CHECK_EQ(bytes_of(settings_of(pair.slave)), bytes_of(expected));
}

TEST_CASE(old_parameters)
{
    using old = old_tty_parameters;
    // Each row gives old flags and the modes they must turn into. In the last row raw overrides
    // echo's usual modes: the input and output processing goes, and 0xb3b loses ISIG and ICANON, 3
    // in all, to become 0xb38.
    static constexpr struct {
        u32 flags, input, output, local;
    } rows[] = {
        {0, ICRNL | IXON, 0, ISIG | ICANON},
        {old::echo | old::map_return, ICRNL | IXON, OPOST | ONLCR, 0xb3b},
        {old::single_characters, 0, 0, ISIG},
        {old::raw | old::echo, 0, 0, 0xb38},
    };
    pty_pair pair;
    CHECK_EQ(bytes_of(ask<old>(pair.slave, tty_request::get_parameters)),
             "\0\0\x7f\x15\x18\0\0\0"sv);
    for (const auto& row : rows) {
        old wanted{.erase = '#', .kill = '@', .flags = row.flags};
        CHECK_EQ(tell(pair.slave, tty_request::set_parameters, wanted), 0);
        termios now = settings_of(pair.slave);
        CHECK(now.c_iflag == row.input && now.c_oflag == row.output && now.c_lflag == row.local,
              "%#x", row.flags);
        // The flags are worked out again from the new modes, so each row must survive the way
        // there and back.
        CHECK_EQ(bytes_of(ask<old>(pair.slave, tty_request::get_parameters)), bytes_of(wanted));
    }
}

TEST_CASE(refused_requests)
{
    using namespace tty_request;
    pty_pair pair;
    for (unsigned request : {get_settings, set_settings, set_old_settings, set_parameters,
                             input_count, set_locked_settings, set_window_size, push_input,
                             set_discipline, copy_record, set_packet_mode, lock_slave})
        CHECK_EQ(sys::ioctl(pair.master, request, bad_pointer()), -EFAULT, "%#x", request);
    // None of these applies to a pseudo-terminal with the argument 3: it has no break, 3 names no
    // queue to flush, and 0x1234 is no request at all.
    for (unsigned request : {start_break, end_break, flush, 0x1234U})
        for (int side : {+pair.master, +pair.slave})
            CHECK_EQ(sys::ioctl(side, request, 3), -EINVAL, "%#x", request);
    CHECK_EQ(sys::ioctl(pair.master, drain, 0), 0);

    record_module_requests();
    // Negative numbers and 16 lie outside the table of disciplines and are refused outright. 5 is
    // a valid number without a discipline, so it alone leads to a request for a module.
    for (int number : {-1, -100000, 16, 5})
        CHECK_EQ(tell(pair.slave, set_discipline, number), -EINVAL, "%d", number);
    CHECK_CONTAINS(file_text("/tmp/requested"), "tty-ldisc-5\n");
    // A request made for -1 would have appeared as "tty-ldisc--1".
    CHECK(!file_text("/tmp/requested").contains("--1"));
    CHECK_EQ(ask(pair.slave, get_discipline), 0);
}

TEST_CASE(the_record_is_copied_at_its_fixed_size)
{
    // One byte longer than the record. If the last '?' survives, the kernel wrote no more than the
    // fixed size, and the zero before it shows that it wrote no less.
    std::string image(TTY_RECORD_IMAGE_SIZE + 1, '?');
    CHECK_EQ(sys::ioctl(standard_input, tty_request::copy_record, image.data()), 0);
    CHECK_EQ(image.substr(0, 4), "\x01\x54\0\0"sv);
    CHECK_EQ(image.substr(TTY_RECORD_IMAGE_SIZE - 1), "\0?"sv);
}
