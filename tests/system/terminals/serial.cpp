// The serial driver at work: data, speeds, flow control, line errors and modem lines.
// @expect ttyS00 at 0xac000000 (irq = 17) is a 16550A
// @reject bad serial port count
// @reject tty->count
// @seconds 60

#include "serial_line.h"

namespace {

// These two are bits of the port's modem control register, as uart("mcr") shows it.
constexpr long dtr = 1;
constexpr long rts = 2;

void type(std::string_view bytes)
{
    // Every byte becomes four characters, so 50 of them with the command and its quotes take 207
    // of the 256. Writing them all as numbers lets quotes and control characters through.
    for (size_t at = 0; at < bytes.size(); at += 50) {
        char line[256];
        bounded_writer out{line};
        out.append("type \"");
        for (u8 byte : bytes.substr(at, 50))
            out.print("\\x%02x", byte);
        out.put('"');
        simulator(line);
    }
}

std::string receive_all(int line, size_t count)
{
    std::string text(count, '\0');
    // The line stays blocking after the call.
    make_blocking(line);
    // Cuts the text to what has really arrived.
    text.resize(read_fully(line, text));
    return text;
}

serial_counters counters_of(int line)
{
    return ask<serial_counters>(line, serial_request::get_counters);
}

} // namespace

TEST_CASE(editing_on_the_wire)
{
    serial_line line;
    CHECK_EQ(sent_during([] { type("helo\x7flo\r"); }), "helo\b \blo\r\n");
    CHECK_EQ(receive(line), "hello\n");
}

TEST_CASE(bulk_data_both_ways)
{
    const std::string text = random_text(20000);
    serial_line line;
    make_raw(line);
    type(text);
    CHECK(receive_all(line, text.size()) == text);
    CHECK(sent_during([&] {
              send(line, text);
              // Without the wait the recording could end while characters are still queued.
              sys::ioctl(line, tty_request::drain, 1);
          }) == text);
}

TEST_CASE(the_ring_holds_4095)
{
    serial_line line;
    make_raw(line);
    long taken = 0, then = 0, queued = 0, empty = 0;
    std::string sent = sent_during([&] {
        // With output stopped nothing leaves the ring, so it can be filled to its limit.
        sys::ioctl(line, tty_request::flow, TCOOFF);
        taken = send(line, std::string(5000, 'x'));
        then = send(line, "y");
        queued = ask(line, tty_request::output_count);
        // The stop character passes the full, stopped queue. The flush then drops the 4095 x
        // before output starts again, so it is all that reaches the wire.
        sys::ioctl(line, tty_request::flow, TCIOFF);
        sys::ioctl(line, tty_request::flush, TCOFLUSH);
        sys::ioctl(line, tty_request::flow, TCOON);
        empty = ask(line, serial_request::transmitter_empty);
    });
    CHECK(taken == 4095 && then == -EAGAIN && queued == 4095 && empty == 1);
    CHECK_EQ(sent, "\x13");
    CHECK_EQ(sys::write(line, bad_pointer(), 1), -EFAULT);
}

TEST_CASE(speeds_and_formats)
{
    static constexpr struct {
        u32 code, flags;
        int custom;
        long divisor;
    } rows[] = {
        {code_of_speed(134), 0, 0, 8565},
        {code_of_speed(115200), 0, 0, 10},
        {code_of_speed(4000000), 0, 0, 10}, // beyond the port: the speed stays
        {B38400, serial_flag::speed_57600, 0, 20},
        {B38400, serial_flag::speed_custom, 7, 7},
        {B38400, serial_flag::speed_custom, 0, 120},
        {B38400, 0, 0, 30},
        {B0, 0, 0, 120},
    };
    serial_line line;
    for (const auto& row : rows) {
        // The flags come first, as they decide what B38400 stands for.
        line.set_flags(row.flags, row.custom);
        line.set_speed(row.code);
        CHECK_EQ(uart("divisor"), row.divisor, "%#x, %#x", row.code, row.flags);
        // Speed 0 means hanging up, so both lines drop. The next real speed raises them again.
        CHECK_EQ(uart("mcr") & (dtr | rts), row.code == B0 ? 0 : dtr | rts);
    }
    line.set_speed(B9600);
    CHECK_EQ(uart("mcr") & (dtr | rts), dtr | rts);

    // The latch holds 16 bits, for the administrator and an ordinary user alike.
    for (int wide : {0x10000, 0x10078, -1}) {
        serial_info asked = line.info;
        asked.flags |= serial_flag::speed_custom;
        asked.custom_divisor = wide;
        CHECK_EQ(tell(line, serial_request::set_info, asked), -EINVAL, "%#x", wide);
        CHECK_EQ(in_child([&] {
                     sys::setuid(ordinary_user);
                     // An exit status cannot be negative, so the child returns the error with its
                     // sign turned.
                     return -tell(line, serial_request::set_info, asked);
                 }),
                 wait_status::exited(EINVAL), "%#x", wide);
    }
    // None of the refused values has been stored.
    CHECK_EQ(ask<serial_info>(line, serial_request::get_info).custom_divisor, 0);

    change_modes(line, {.control = CS7 | PARENB | CSTOPB}, {.control = CSIZE});
    // Seven bits are 2, two stop bits 4, parity 8 and even parity 0x10, together 0x1e. Below, five
    // bits and one stop bit add nothing, parity stays on, odd clears 0x10 and the fixed parity bit
    // adds 0x20: 0x28.
    CHECK_EQ(uart("lcr"), 0x1e);
    change_modes(line, {.control = PARODD | CMSPAR}, {.control = CSIZE | CSTOPB});
    CHECK_EQ(uart("lcr"), 0x28);
}

TEST_CASE(output_waits_for_cts)
{
    serial_line line;
    change_modes(line, {.control = CRTSCTS});
    CHECK_EQ(sent_during([&] {
                 on_the_wire("modem cts off");
                 send(line, "held");
             }),
             "");
    CHECK_EQ(sent_during([] { simulator("modem cts on"); }), "held");
    CHECK_EQ(sent_during([&] {
                 on_the_wire("modem cts off");
                 send(line, "freed");
                 // Output is held by a CTS that is still off. Giving up the flow control must
                 // release it, as no change of the line will.
                 change_modes(line, {}, {.control = CRTSCTS});
             }),
             "freed");
    simulator("modem cts on");
}

TEST_CASE(a_filling_queue_throttles_the_sender)
{
    // Up to 3967 queued characters the sender is left alone; the next one stops it.
    constexpr size_t before_throttle = 4095 - 128;
    serial_line line;
    make_raw(line, {.input = IXOFF, .control = CRTSCTS});
    auto type_and_wait = [](size_t count) {
        return sent_during([&] {
            type(std::string(count, 'x'));
            sleep_ms(400);
        });
    };
    CHECK_EQ(type_and_wait(before_throttle), "");
    CHECK_EQ(type_and_wait(1), "\x13");
    CHECK_EQ(uart("mcr") & rts, 0);
    // Reads 3839 of 3968 and leaves 129, one too many to restart the sender. The next read leaves
    // 128, and both the start character and RTS come back.
    CHECK_EQ(sent_during([&] { receive(line, before_throttle - 128); }), "");
    CHECK_EQ(sent_during([&] { receive(line, 1); }), "\x11");
    CHECK_EQ(uart("mcr") & rts, rts);
}

TEST_CASE(damaged_input)
{
    static constexpr struct {
        u32 modes;
        std::string_view read;
    } rows[] = {
        {0, "pf\0z"sv},         {INPCK, "\0\0\0z"sv}, {INPCK | PARMRK, "\xff\0p\xff\0f\xff\0\0z"sv},
        {IGNPAR | IGNBRK, "z"}, {BRKINT, "z"},
    };
    serial_line line;
    serial_counters before = counters_of(line);
    for (const auto& row : rows) {
        make_raw(line, {.input = row.modes});
        on_the_wire(R"(send "p" parity; send "f" framing; break; send "z")");
        CHECK_EQ(receive(line), row.read, "modes %#x", row.modes);
    }
    serial_counters after = counters_of(line);
    // Five rows bring one error of each kind, and four received characters each, as the break
    // counts as one.
    CHECK(after.parity - before.parity == 5 && after.frame - before.frame == 5 &&
          after.brk - before.brk == 5 && after.rx - before.rx == 20);

    make_raw(line, {.input = INPCK});
    CHECK_CONTAINS(sent_during([] { simulator(R"(send "o" overrun)"); }),
                   "ttyS0: 1 input overrun(s)\n\r");
    CHECK_EQ(receive(line), "o");

    // With the receiver off, characters are still fetched from the port but dropped, so neither
    // the queue nor the port holds any.
    change_modes(line, {}, {.control = CREAD});
    type(std::string(300, 'x'));
    sleep_ms(50);
    CHECK_EQ(receive(line), failure(EAGAIN));
    CHECK_EQ(uart("waiting"), 0);

    std::string_view report = file_text("/proc/tty/driver/serial");
    CHECK_CONTAINS(report, "\n0: uart:16550A port:AC000000 irq:17 baud:9600 tx:");
    CHECK_CONTAINS(report, " fe:5 pe:5 brk:5 oe:1 RTS|DTR|CTS|DSR|CD\n");
}

TEST_CASE(sending_breaks)
{
    serial_line line;
    // A drain request with argument 0 sends a break of a quarter second. The timed one counts in
    // tenths of a second.
    constexpr unsigned breaks[][3] = {{tty_request::drain, 0, 250},
                                      {tty_request::timed_break, 4, 400}};
    for (auto [request, argument, milliseconds] : breaks) {
        CHECK_EQ(sys::ioctl(line, request, argument), 0);
        CHECK_RANGE(uart("break_us") / 1000, milliseconds - 10, milliseconds + 10);
    }
    // With argument 1 the request waits and sends no break, so the total is three: two timed ones
    // and the pair of start and end.
    sys::ioctl(line, tty_request::drain, 1);
    sys::ioctl(line, tty_request::start_break);
    sys::ioctl(line, tty_request::end_break);
    CHECK_EQ(uart("breaks"), 3);
}

TEST_CASE(modem_lines)
{
    using namespace modem_line;
    serial_line line;
    auto lines = [&] { return ask<u32>(line, serial_request::get_lines); };
    constexpr u32 inputs = cts | dsr | carrier;
    // Here dtr and rts need their qualifier: the bare names would be ambiguous with the register
    // bits at the top.
    tell(line, serial_request::drop_lines, modem_line::dtr);
    tell(line, serial_request::raise_lines, out1);
    CHECK_EQ(lines(), inputs | modem_line::rts | out1 | out2);
    // Setting replaces the whole state, so out1 goes off, while dropping and raising leave the
    // other lines alone. In the register this is 1 + 2 + 8 = 0x0b.
    tell(line, serial_request::set_lines, modem_line::dtr | modem_line::rts | out2);
    CHECK_EQ(uart("mcr"), 0x0b);

    change_modes(line, {.control = CRTSCTS});
    simulator("after 50ms modem dsr off; after 50ms modem carrier off");
    // DSR changes first and must not end a wait for the carrier. Afterwards both are off, which
    // shows that the wait went on.
    CHECK_EQ(sys::ioctl(line, serial_request::wait_for_lines, carrier), 0);
    CHECK_EQ(lines() & inputs, cts);
    on_the_wire("modem dsr on; modem carrier on");
    CHECK_EQ(counters_of(line).dcd, 2);

    count_signals({SIGALRM});
    sys::alarm(1);
    CHECK_EQ(sys::ioctl(line, serial_request::wait_for_lines, ring), -EINTR);
}

TEST_CASE(losing_carrier_spares_the_console)
{
    serial_line line;
    take_control(line);
    count_signals({SIGHUP});
    // While CLOCAL is set a lost carrier is ignored.
    change_modes(line, {}, {.control = CLOCAL});
    on_the_wire("modem carrier off");
    on_the_wire("modem carrier on");
    CHECK_EQ(caught(SIGHUP), 1);
    CHECK_EQ(send(line, "x"), -EIO);
    // The same port is the console. The hang-up ends the line's descriptor but must not silence
    // standard output.
    CHECK_EQ(sent_during([] { send(standard_output, "alive"); }), "alive");
}

TEST_CASE(low_latency_needs_no_tick)
{
    serial_line line;
    make_raw(line);
    line.set_flags(serial_flag::low_latency);
    // Ends just after a tick, which leaves most of a tick's time for the three rounds.
    sleep_ms(1);
    long start = ticks();
    for (int round = 0; round < 3; ++round) {
        simulator(R"(burst "12345678")");
        CHECK_EQ(receive_all(line, 8), "12345678");
    }
    CHECK_EQ(ticks(), start);
}

TEST_CASE(who_may_configure_what)
{
    static constexpr struct {
        const char* name;
        void (*change)(serial_info&);
        // The administrator's errors come from the value or the port's state. An ordinary user is
        // refused before that, except for the speed flags or no change at all.
        long for_user, for_administrator;
    } rows[] = {
        {"nothing", [](serial_info&) {}, 0, 0},
        {"speed", [](serial_info& info) { info.flags |= serial_flag::speed_115200; }, 0, 0},
        {"flag", [](serial_info& info) { info.flags |= serial_flag::split_termios; }, -EPERM, 0},
        {"closing wait", [](serial_info& info) { info.closing_wait = 1; }, -EPERM, 0},
        {"address", [](serial_info& info) { info.port = 0x3f8; }, -EPERM, -EINVAL},
        {"irq", [](serial_info& info) { info.irq = 64; }, -EPERM, -EINVAL},
        {"irq while shared", [](serial_info& info) { info.irq = 20; }, -EPERM, -EBUSY},
        {"base", [](serial_info& info) { info.baud_base = 9599; }, -EPERM, -EINVAL},
        {"type", [](serial_info& info) { info.type = 5; }, -EPERM, -EINVAL},
    };
    for (const auto& row : rows) {
        serial_line line;
        serial_info info = line.info;
        row.change(info);
        auto set = [&] { return tell(line, serial_request::set_info, info); };
        // The ordinary user goes first, since the administrator's call may store the change.
        as_ordinary_user([&] { CHECK_EQ(set(), row.for_user, "%s", row.name); });
        CHECK_EQ(set(), row.for_administrator, "%s", row.name);
    }
    CHECK_CONTAINS(file_text("/proc/ioports"), "serial(set)");

    // One byte longer than the record. The question mark must still be there afterwards, right
    // behind the record's final zero.
    std::string image(SERIAL_RECORD_IMAGE_SIZE + 1, '?');
    CHECK_EQ(sys::ioctl(standard_output, serial_request::copy_record, image.data()), 0);
    CHECK(image.starts_with("\x01\x53\0\0"sv) && image.ends_with("\0?"sv));
}

TEST_CASE_IN_INIT(a_break_can_kill_the_users)
{
    // Process 1 is killed like any other holder of the terminal, so it lets go first.
    serial_info info = ask<serial_info>(standard_output, serial_request::get_info);
    termios settings = settings_of(standard_output);
    pid_t holder = spawn([] {
        serial_line line;
        line.set_flags(serial_flag::break_is_sak);
        change_modes(line, {.input = BRKINT});
        simulator("after 100ms break");
        // Long enough for the break to come first. A child that is not killed would end normally
        // and give another status.
        sleep_ms(1000);
    });
    int status;
    {
        // Covers the wait alone: the console must be back before its settings are restored below.
        without_console away;
        status = wait_for(holder);
    }
    tell(standard_output, serial_request::set_info, info);
    tell(standard_output, tty_request::set_settings, settings);
    // The raw status of a killed process has the signal's number in its low bits, so it equals
    // SIGKILL.
    CHECK_EQ(status, SIGKILL);
}
