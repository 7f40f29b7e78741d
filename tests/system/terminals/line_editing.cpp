// What the standard line discipline makes of typed and of written characters.

#include "support/terminal.h"

#include <algorithm>

namespace {

// The line discipline's queue has this many places. The tests below fill it to the brim: 4095
// characters and a newline make 4096.
constexpr size_t ring_size = 4096;

// Every read until none is ready, each followed by a bar.
std::string all_reads(int terminal)
{
    std::string reads;
    // EAGAIN alone ends the loop, so the terminal must be non-blocking. An empty read, which is an
    // end of file, leaves a bare bar: "ab\x04\x04" gives "ab||". A hung-up terminal, which returns
    // nothing on each read, would keep this going for ever.
    for (std::string text; (text = receive(terminal)) != failure(EAGAIN);)
        reads += text + "|";
    return reads;
}

std::string shown(int master)
{
    std::string text = receive(master);
    // Turns "nothing there" into an empty string, so that a row can expect no output as "".
    return text == failure(EAGAIN) ? "" : text;
}

} // namespace

TEST_CASE(typing)
{
    // Columns decide how much an erase sends. In "\x01\t\t" the "^A" takes two columns and the
    // tabs lead to 8 and 16, so erasing them takes 8 and then 6 backspaces. ECHOPRT writes
    // "ab\b/", five columns, and the tab then adds three spaces. Word erase drops the trailing
    // blank and then letters, digits and underscores: "x.y_1 " loses four characters and keeps
    // "x.".
    static constexpr struct {
        const char* name;
        // Typed goes into the master, reads is what the slave then gets in the form of all_reads,
        // and echo is what comes back to the master. Strings with a zero inside need the sv
        // suffix, or they would end there.
        std::string_view typed, reads, echo;
        // Rows that leave these out get empty sets and so run with the pair's initial modes.
        modes on, off;
    } rows[] = {
        {"erase", "helo\x7flo\r", "hello\n|", "helo\b \blo\r\n"},
        {"two lines", "a\nb\nc", "a\n|b\n|", "a\r\nb\r\nc"},
        {"erase stops at the line", "a\n\x7f\x15\x17z\n", "a\n|z\n|", "a\r\nz\r\n"},
        {"word erase", "x.y_1 \x17\n", "x.\n|", "x.y_1 \b \b\b \b\b \b\b \b\r\n"},
        {"kill", "ab\x15z\n", "z\n|", "ab\b \b\b \bz\r\n"},
        {"plain kill", "ab\x15z\n", "z\n|", "ab^U\r\nz\r\n", {}, {.local = ECHOE}},
        {"silent kill", "ab\x15z\n", "z\n|", "", {}, {.local = ECHO}},
        {"plain erase", "ab\x7f\n", "a\n|", "ab^?\r\n", {}, {.local = ECHOE}},
        {"erase a control", "\x01\x7f", "", "^A\b \b\b \b"},
        {"erase an unseen control", "\x01\x7f", "", "\x01", {}, {.local = ECHOCTL}},
        {"erase a tab", "a\t\x7f", "", "a\t\b\b\b\b\b\b\b"},
        {"erase a tab after a control", "\x01\t\t\x7f\x7f", "",
         "^A\t\t\b\b\b\b\b\b\b\b\b\b\b\b\b\b"},
        {"printed erase keeps the column",
         "ab\x7f\t",
         "",
         "ab\\b/   ",
         {.output = TAB3, .local = ECHOPRT}},
        {"literal next", "\x16\x03\x16\x7f\n", "\x03\x7f\n|", "^\b^C^\b^?\r\n"},
        {"reprint", "z\nab\x12", "z\n|", "z\r\nab^R\r\nab"},
        {"not extended", "a\x17\x16\n", "a\x17\x16\n|", "a^W^V\r\n", {}, {.local = IEXTEN}},
        {"end of file", "ab\x04\x04", "ab||", "ab"},
        {"a zero is no key", "a\0b\n"sv, "a\0b\n|"sv, "a^@b\r\n"},
        {"interrupt flushes", "a\nb\x03z\n", "z\n|", "z\r\n"},
        {"or does not", "a\x03z\n", "az\n|", "az\r\n", {.local = NOFLSH}},
        {"end of file after a flush", "a\x04\x03\x04", "|", ""},
        {"only newlines echo", "ab\n", "ab\n|", "\r\n", {.local = ECHONL}, {.local = ECHO}},
        {"returns ignored", "a\r\n", "a\n|", "a\r\n", {.input = IGNCR}},
        {"swapped line ends", "\n\r", "\r\n|", "^M\r\n", {.input = INLCR}},
        {"stripped and lowered", "\xc1Z\n", "az\n|", "az\r\n", {.input = ISTRIP | IUCLC}},
        {"the mark is doubled", "\xff\n", "\xff\xff\n|", "\xff\r\n", {.input = PARMRK}},
        {"stopped output", "\x13x\x11y\n", "xy\n|", "y\r\n"},
        {"any key restarts", "\x13xy\n", "y\n|", "y\r\n", {.input = IXANY}},
        {"no editing", "a\x7f\r", "a\x7f\n|", "a^?\r\n", {}, {.local = ICANON}},
    };
    for (const auto& row : rows) {
        pty_pair pair;
        change_modes(pair.slave, row.on, row.off);
        CHECK_EQ(send(pair.master, row.typed), row.typed.size(), "%s", row.name);
        CHECK_EQ(all_reads(pair.slave), row.reads, "%s", row.name);
        CHECK_EQ(shown(pair.master), row.echo, "%s", row.name);
    }
}

TEST_CASE(reading_lines_in_pieces)
{
    pty_pair pair;
    // The extra line end works like a newline and stays in the data, so "one;" is a finished line
    // of four characters.
    set_key(pair.slave, VEOL, ';');
    send(pair.master, "one;unfinished");
    CHECK_EQ(ask(pair.slave, tty_request::input_count), 4);
    // The failed copy must not consume anything: the next read still starts at "one".
    CHECK_EQ(sys::read(pair.slave, bad_pointer(), 10), -EFAULT);
    CHECK_EQ(receive(pair.slave, 3), "one");
    // The read stops at the end of the line, though ten more characters are queued.
    CHECK_EQ(receive(pair.slave), ";");

    // The mark that this leaves behind must not read as an end of file.
    send(pair.master, "\x15zz\x04unfinished");
    // The \x15 first kills the earlier "unfinished". The count then takes in "zz", but neither the
    // end-of-file mark nor the unfinished text after it.
    CHECK_EQ(ask(pair.slave, tty_request::input_count), 2);
    CHECK_EQ(receive(pair.slave, 2), "zz");
    CHECK_EQ(receive(pair.slave), failure(EAGAIN));

    // Without line editing there is no line to wait for, so the unfinished text becomes readable
    // at once.
    change_modes(pair.slave, {}, {.local = ICANON});
    CHECK_EQ(receive(pair.slave), "unfinished");
}

TEST_CASE(lines_wrap_round_the_ring)
{
    pty_pair pair;
    // Nothing reads the master here, so an echo would pile up there.
    change_modes(pair.slave, {}, {.local = ECHO});
    for (int round = 0; round < 30; ++round) {
        // Lines of 334 characters do not divide 4096 evenly: twelve take 4008 places and the
        // thirteenth runs over the end. The letter changes from round to round, so text left from
        // an earlier line would show.
        std::string line(333, 'a' + round % 26);
        send(pair.master, line + "xy\x7f\x7f\n");
        REQUIRE_EQ(receive(pair.slave), line + "\n");
    }
}

TEST_CASE(an_overlong_line_can_still_be_ended)
{
    pty_pair pair;
    // The echo matters to the result: without it a newline may take the last place, while with it
    // the newline is refused with a bell, as the next test shows.
    change_modes(pair.slave, {}, {.local = ECHO});
    // The surplus is accepted and dropped. Pushing back would leave no way to type the newline
    // that makes the line readable.
    CHECK_EQ(send(pair.master, std::string(5000, 'x')), 5000);
    CHECK_EQ(send(pair.master, "\n\n\n"), 3);
    CHECK_EQ(ask(pair.slave, tty_request::input_count), ring_size);
    CHECK_EQ(ask(pair.master, tty_request::output_count), ring_size);
    // The first newline took the last place. The other two were dropped as well, so no empty lines
    // follow.
    CHECK(all_reads(pair.slave) == std::string(ring_size - 1, 'x') + "\n|");
    send(pair.master, "next\n");
    CHECK_EQ(all_reads(pair.slave), "next\n|");
}

TEST_CASE(a_full_line_rings_the_bell)
{
    pty_pair pair;
    send(pair.master, std::string(ring_size - 1, 'x'));
    CHECK_EQ(shown(pair.master).size(), ring_size - 1);
    send(pair.master, "y\n\x7f\n");
    // The y and the first newline find 4095 characters queued and ring the bell. The erase makes
    // room for the second newline, so the line is 4094 x and a newline.
    CHECK_EQ(shown(pair.master), "\a\a\b \b\r\n");
    CHECK_EQ(receive(pair.slave).size(), ring_size - 1);
}

TEST_CASE(output_processing)
{
    // Tabs become spaces up to the next multiple of eight, so the column must be tracked. After
    // "ab\n" it is still 2 unless ONLCR or ONLRET returns it to 0: the tab gives six spaces or
    // eight. A backspace then goes from 8 to 7, and \x01 has no width, which leaves one space for
    // the next tab. ONOCR drops a return at column 0.
    static constexpr struct {
        u32 modes;
        std::string_view written, sent;
    } rows[] = {
        {ONLCR | TAB3, "a\tb\n", "a\tb\n"},
        {OPOST | ONLCR | TAB3, "abcde\tX\n\t", "abcde   X\r\n        "},
        {OPOST | TAB3, "ab\n\t\b\x01\t", "ab\n      \b\x01 "},
        {OPOST | TAB3 | ONLRET, "ab\n\t", "ab\n        "},
        {OPOST | ONOCR, "\ra\r\r\t\r", "a\r\t\r"},
        {OPOST | OCRNL | TAB3, "abc\r\t", "abc\n     "},
        {OPOST | OLCUC, "aB1", "AB1"},
    };
    for (const auto& row : rows) {
        pty_pair pair;
        // Modes are taken away before others are added, so the row's own are the ones left.
        change_modes(pair.slave, {.output = row.modes}, {.output = ~0U});
        // Must neither send anything nor move the column, on which the next write's tabs depend.
        CHECK_EQ(sys::write(pair.slave, bad_pointer(), 5), -EFAULT, "%#x", row.modes);
        CHECK_EQ(send(pair.slave, row.written), row.written.size(), "%#x", row.modes);
        CHECK_EQ(shown(pair.master), row.sent, "%#x", row.modes);
    }
}

TEST_CASE(a_fault_ends_a_transfer_with_its_count)
{
    constexpr size_t page = 4 * KB;
    char* tail = map_anonymous(2 * page) + page - 4;
    // Leaves exactly four usable bytes before a hole.
    sys::munmap(tail + 4, page);
    memcpy(tail, "abcd", 4);

    pty_pair pair;
    CHECK_EQ(sys::write(pair.slave, tail, 10), 4);
    CHECK_EQ(shown(pair.master), "abcd");
    send(pair.master, "123456\n");
    // Four characters were moved before the fault, so the count wins over -EFAULT, and the rest of
    // the line stays queued.
    CHECK_EQ(sys::read(pair.slave, tail, 10), 4);
    CHECK_EQ(receive(pair.slave), "56\n");
}

// @before mke2fs -q -F -t ext2 -r 0 disk.img 256
// @disk
// @module test_disk
TEST_CASE(the_ring_changes_while_a_reader_waits_for_its_buffer)
{
    constexpr std::string_view stale = "stale";
    // The reader takes five characters, "stale", and is held up while storing them. After the
    // flush it must remove nothing from the nine new characters. After the kill it still removes
    // five, "z\nabc", which leaves "def\n" and one line instead of two.
    constexpr std::pair<std::string_view, std::string_view> rows[] = {
        {"\x03z\nabcdef\n", "z\n|abcdef\n|"}, // flushed: all that came later stays
        {"\x15z\nabcdef\n", "def\n|"},        // edited: the lines are still counted right
    };
    auto mount = [] { REQUIRE_EQ(sys::mount("/dev/hda", "/mnt", "ext2", 0, nullptr), 0); };
    REQUIRE_EQ(load_module("test_disk"), 0);
    mount();
    write_file("/mnt/buffer", stale);

    for (auto [typed, reads] : rows) {
        // Unmounting drops the file's cached pages, so touching the mapping needs the disk again.
        REQUIRE_EQ(sys::umount("/mnt"), 0);
        mount();
        descriptor file{sys::open("/mnt/buffer", O_RDONLY)};
        pty_pair pair;
        change_modes(pair.slave, {}, {.local = ICANON | ECHO});
        send(pair.master, stale);

        simulator("disk stall");
        pid_t reader = spawn([&] {
            // The page is not touched here. The terminal's read is the first to write to it and
            // has to wait for the stalled disk.
            long buffer = sys::mmap(0, stale.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE, file, 0);
            CHECK_EQ(sys::read(pair.slave, pointer_to(buffer), stale.size()), stale.size());
        });
        // Gives the reader time to get stuck before the queue changes under it.
        sleep_ms(50);
        change_modes(pair.slave, {.local = ICANON});
        send(pair.master, typed);
        simulator("disk resume");
        CHECK_EQ(wait_for(reader), 0);
        // The bars are not input: eleven characters with two bars stand for nine queued ones.
        REQUIRE_EQ(ask(pair.slave, tty_request::input_count),
                   reads.size() - std::ranges::count(reads, '|'));
        CHECK_EQ(all_reads(pair.slave), reads);
    }
}

TEST_CASE(minimum_and_time)
{
    // "ab" arrives after 10 ticks and "c" after 40.
    static constexpr struct {
        // A tenth is ten ticks. With a minimum of 0 the time runs from the start of the read;
        // otherwise it runs anew from each arrival. For 5/2, "ab" comes at 10 and the time is up
        // at 30, before "c". For 5/4, "c" at 40 starts it again and the read ends at 80.
        u8 minimum, tenths;
        bool typing;
        std::string_view result;
        long ticks;
    } rows[] = {
        {0, 0, false, "", 0},    {0, 5, false, "", 50},  {0, 5, true, "ab", 10},
        {3, 0, true, "abc", 40}, {5, 2, true, "ab", 30}, {5, 4, true, "abc", 80},
        {1, 0, true, "ab", 10},
    };
    for (const auto& row : rows) {
        pty_pair pair;
        make_raw(pair.slave);
        make_blocking(pair.slave);
        set_key(pair.slave, VMIN, row.minimum);
        set_key(pair.slave, VTIME, row.tenths);
        pid_t typist = spawn([&] {
            if (!row.typing)
                return;
            // Sleeps last a tick longer than asked: 90 ms ends at tick 10, and 290 ms more at tick
            // 40.
            sleep_ms(90);
            send(pair.master, "ab");
            sleep_ms(290);
            send(pair.master, "c");
        });

        long start = ticks();
        CHECK_EQ(receive(pair.slave), row.result, "%d/%d", row.minimum, row.tenths);
        CHECK_RANGE(ticks() - start, row.ticks, row.ticks + 2, "%d/%d", row.minimum, row.tenths);
        // The read may be over before "c" is sent, so the typist must finish before the pair goes.
        wait_for(typist);
    }
}

TEST_CASE(poll_waits_for_the_minimum)
{
    pty_pair pair;
    make_raw(pair.slave);
    set_key(pair.slave, VMIN, 3);
    send(pair.master, "ab");
    // Two characters of three do not count as readable.
    CHECK_EQ(ready_events(pair.slave), POLLOUT);

    pid_t typist = after_ms(50, [&] { send(pair.master, "c"); });
    poll_record input{pair.slave, POLLIN};
    long start = ticks();
    CHECK_EQ(sys::poll(&input, 1, 1000), 1);
    CHECK_RANGE(ticks() - start, 5, 8);
    wait_for(typist);
}
