// The serial port from its first open to its last close, which the console otherwise prevents.
// @cmdline console=ttyS0,19200e7
// @module loop_terminal
// @expect used obsolete /dev/cua0 - update software to use /dev/ttyS0
// @reject bad serial port count
// @reject tty->count

#include "serial_line.h"
#include "support/loop_terminal.h"

namespace {

// O_NONBLOCK spares the opener the wait for carrier, and O_NOCTTY keeps the port from becoming its
// controlling terminal.
constexpr u32 quickly = O_RDWR | O_NONBLOCK | O_NOCTTY;
constexpr long all_outputs = 0x0b;

// Runs `body` while the console is closed. Its checks report into a file, which is shown later.
void with_the_port_closed(auto body)
{
    // The callers must be cases that run in process 1, because without_console closes this
    // process's own console descriptors. The body runs in a child that inherits none of them, so
    // the port's opens and closes are the body's alone.
    int status;
    // Read while the console is still open. The body may change the port's settings, and they must
    // be put back before anything is written to the console.
    termios settings = settings_of(standard_output);
    {
        without_console away;
        status = in_child([&] {
            // The three standard numbers are free here and an open takes the lowest free one:
            // creat yields 0 and the two dups yield 1 and 2. The child's output thus goes into the
            // report.
            sys::dup(sys::dup(sys::creat("/tmp/report", 0600)));
            body();
        });
    }
    // The inner scope has ended by now, so the console is open again as descriptors 0 to 2. The
    // settings come first, or the report would go out at whatever speed the body left behind.
    tell(standard_output, tty_request::set_settings, settings);
    send(standard_output, file_text("/tmp/report"));
    CHECK_EQ(status, 0);
}

long try_open(const char* path, u32 flags = quickly)
{
    // The temporary descriptor is gone when this returns, so a successful try does not keep the
    // port open. The result is 0 for success or the negative error.
    return descriptor{sys::open(path, flags)}.error();
}

void require_carrier()
{
    // Clears CLOCAL, so that later blocking opens wait for carrier. The descriptor is closed at
    // once; the setting has to outlast that close for the callers to have any use of it.
    change_modes(descriptor{sys::open("/dev/ttyS0", quickly)}, {}, {.control = CLOCAL});
}

} // namespace

TEST_CASE(the_first_open_takes_the_console_options)
{
    // These are the options of the command line above: 19200, even parity (PARENB without PARODD)
    // and seven bits.
    CHECK_EQ(settings_of(standard_input).c_cflag,
             code_of_speed(19200) | CS7 | PARENB | CREAD | HUPCL | CLOCAL);
    // The divisor is 1152000 over the speed: 1152000 / 19200 = 60.
    CHECK(uart("divisor") == 60 && uart("lcr") == 0x1a);
}

TEST_CASE_IN_INIT(the_last_close_drains_and_drops_the_lines)
{
    with_the_port_closed([] {
        std::string text(3000, 'x');
        // The output is held for 200 ms, but sent_during waits only 30 ms after its action. The
        // text can be complete only if the close at the end of the inner lambda waits for it.
        CHECK(sent_during([&] {
                  descriptor line{sys::open("/dev/ttyS0", quickly)};
                  change_modes(line, {.control = code_of_speed(57600)}, {.control = CBAUD});
                  // The hold must precede the send, or part of the text could leave before the
                  // close begins.
                  simulator("uart hold; after 200ms uart release");
                  send(line, text);
              }) == text);
        CHECK(uart("mcr") == 0 && uart("ier") == 0);
        CHECK(!file_text("/proc/interrupts").contains("serial"));

        descriptor again{sys::open("/dev/ttyS0", quickly)};
        // The speed chosen before the last close is still in force, as 1152000 / 57600 = 20, and
        // the open has raised the outputs again.
        CHECK(uart("divisor") == 20 && uart("mcr") == all_outputs);
    });
}

TEST_CASE_IN_INIT(an_interrupted_open_leaves_a_closing_port_alone)
{
    with_the_port_closed([] {
        // This open starts after 100 ms, when the descriptor below is already closing and waits
        // for the held output. Even a non-blocking open must wait for that, until the alarm
        // interrupts it a second later. The counting handler keeps SIGALRM from killing the child.
        pid_t impatient = after_ms(100, [] {
            count_signals({SIGALRM});
            sys::alarm(1);
            CHECK_EQ(try_open("/dev/ttyS0"), -EINTR);
        });
        std::string text(100, 'x');
        // The whole text must still come out: the opener that gave up must not have cut short the
        // close that was under way.
        CHECK_EQ(sent_during([&] {
                     simulator("uart hold; after 2 uart release");
                     send(descriptor{sys::open("/dev/ttyS0", quickly)}, text);
                 }),
                 text);
        CHECK_EQ(wait_for(impatient), 0);
    });
}

TEST_CASE(hanging_up_a_waiting_open_spares_the_console)
{
    serial_line line;
    // The hangup sends SIGHUP to the session that has the line as its controlling terminal, and
    // that would end this test.
    set_disposition(SIGHUP, SIG_IGN);
    take_control(line);
    simulator("modem carrier off");
    ask(line, serial_request::get_lines); // or the change itself would hang up
    change_modes(line, {}, {.control = CLOCAL});
    // Without O_NONBLOCK and with CLOCAL cleared, this open sleeps until carrier comes. The pause
    // after it lets it get that far before the hangup.
    pid_t waiting = spawn([] { CHECK_EQ(try_open("/dev/ttyS0", O_RDWR | O_NOCTTY), 0); });
    sleep_ms(50);
    CHECK_EQ(sys::vhangup(), 0);
    simulator("after 50ms modem carrier on");
    CHECK_EQ(wait_for(waiting), 0);
    // The console is the same port, and its descriptor must still send after the hangup. The
    // destructor of serial_line relies on this too, as it restores everything through standard
    // output.
    CHECK_EQ(sent_during([] { send(standard_output, "alive"); }), "alive");
}

TEST_CASE_IN_INIT(the_callout_device_can_keep_its_settings_and_its_user)
{
    with_the_port_closed([] {
        auto set_flags = [](u32 flags) {
            descriptor line{sys::open("/dev/cua0", quickly)};
            auto info = ask<serial_info>(line, serial_request::get_info);
            // Assigned and not merged, so that the lockout of the previous round does not remain.
            // The descriptor closes when the lambda ends, before the next open is judged by the
            // new flags.
            info.flags = flags;
            CHECK_EQ(tell(line, serial_request::set_info, info), 0);
        };
        using namespace serial_flag;
        for (u32 lockout : {session_lockout, group_lockout}) {
            set_flags(lockout | split_termios);
            // This descriptor is the callout device's present user. The children below try to join
            // it from the same group, then from another group of the same session, then from
            // another session.
            descriptor line{sys::open("/dev/cua0", quickly)};
            set_key(line, VERASE, '#');
            CHECK_EQ(in_child([&] {
                         CHECK_EQ(try_open("/dev/cua0"), 0);
                         sys::setpgid(0, 0);
                         // In a group of its own but still in the old session, the child is
                         // refused by the group lockout only.
                         CHECK_EQ(try_open("/dev/cua0"), lockout == group_lockout ? -EBUSY : 0);
                     }),
                     0);
            CHECK_EQ(in_child([] {
                         // A new session also means a new process group, so both lockouts refuse.
                         sys::setsid();
                         CHECK_EQ(try_open("/dev/cua0"), -EBUSY);
                     }),
                     0);
        }
        // With split_termios each device has its own settings: the erase character set through
        // cua0 shows there and not on ttyS0, although both are the same port.
        CHECK_EQ(settings_of(descriptor{sys::open("/dev/ttyS0", quickly)}).c_cc[VERASE], 0x7f);
        CHECK_EQ(settings_of(descriptor{sys::open("/dev/cua0", quickly)}).c_cc[VERASE], '#');
        set_flags(0);
    });
}

TEST_CASE_IN_INIT(the_two_devices_exclude_each_other)
{
    CHECK_EQ(try_open("/dev/cua0"), -EBUSY);
    with_the_port_closed([] {
        descriptor callout{sys::open("/dev/cua0", O_RDWR)};
        CHECK_EQ(try_open("/dev/ttyS0"), -EBUSY);
        CHECK_EQ(try_open("/dev/cua0"), 0);

        // A blocking open gets its turn after the close delay.
        pid_t waiting = spawn([&] {
            // The child inherited a copy of the callout descriptor. Unless it is closed, the
            // parent's close would not be the last one and this open would go on waiting.
            sys::close(callout);
            long start = ticks();
            CHECK_EQ(try_open("/dev/ttyS0", O_RDWR), 0);
            // A tick is 10 ms. The parent keeps the device for 90 ms, or 9 ticks, so the range
            // leaves 50 to 55 ticks for the close delay.
            CHECK_RANGE(ticks() - start, 59, 64);
        });
        sleep_ms(90);
        sys::close(callout);
        CHECK_EQ(wait_for(waiting), 0);
    });
}

TEST_CASE_IN_INIT(carrier_starts_and_ends_a_connection)
{
    with_the_port_closed([] {
        require_carrier();
        simulator("modem carrier off");
        count_signals({SIGALRM});
        sys::alarm(1);
        CHECK_EQ(try_open("/dev/ttyS0", O_RDWR), -EINTR);

        // The second delay counts from the first event: carrier comes at 200 ms and goes at 400
        // ms, which are the 20 and 40 ticks checked below.
        simulator("after 200ms modem carrier on; after 200ms modem carrier off");
        long start = ticks();
        descriptor line{sys::open("/dev/ttyS0", O_RDWR)};
        CHECK_RANGE(ticks() - start, 19, 21);
        // The descriptor blocks, so this waits until the loss of carrier hangs up the line, which
        // reads as end of file.
        CHECK_EQ(receive(line), "");
        CHECK_RANGE(ticks() - start, 39, 42);
        CHECK_EQ(uart("mcr"), 0);

        simulator("modem carrier on");
        // The hung-up descriptor is still open here. It must not keep a new connection from being
        // opened and used.
        CHECK_EQ(sent_during([] { send(descriptor{sys::open("/dev/ttyS0", O_RDWR)}, "new"); }),
                 "new");
    });
}

TEST_CASE_IN_INIT(an_absent_uart_is_only_the_administrators)
{
    // Lets the ordinary user past the file's permissions, so that the refusal is the driver's own.
    sys::chmod("/dev/ttyS0", 0666);
    with_the_port_closed([] {
        simulator("uart absent");
        as_ordinary_user([] { CHECK_EQ(try_open("/dev/ttyS0"), -ENODEV); });
        descriptor line{sys::open("/dev/ttyS0", quickly)};
        CHECK_EQ(send(line, "x"), -EIO);
        CHECK_EQ(tell(line, serial_request::get_lines, 0), -EIO);

        simulator("uart present");
        // Setting the configuration to what it already is makes the driver take up the UART again,
        // and the descriptor opened without one then works.
        CHECK_EQ(
            tell(line, serial_request::set_info, ask<serial_info>(line, serial_request::get_info)),
            0);
        CHECK_EQ(sent_during([&] { send(line, "x"); }), "x");
    });
}

TEST_CASE_IN_INIT(a_port_without_an_interrupt_or_an_address)
{
    with_the_port_closed([] {
        descriptor line{sys::open("/dev/ttyS0", quickly)};
        // Raw mode makes "in" readable without a newline and turns off echo, which would otherwise
        // add "in" to what the port sends.
        make_raw(line);
        const auto usual = ask<serial_info>(line, serial_request::get_info);
        serial_info info = usual;
        info.irq = 0;
        CHECK_EQ(tell(line, serial_request::set_info, info), 0);
        CHECK_EQ(sent_during([&] {
                     send(line, "out");
                     on_the_wire(R"(send "in")");
                 }),
                 "out");
        CHECK_EQ(receive(line), "in");

        // Without an address a break request still succeeds, but data is refused.
        info.port = 0;
        CHECK_EQ(tell(line, serial_request::set_info, info), 0);
        CHECK_EQ(sys::ioctl(line, tty_request::start_break), 0);
        CHECK_EQ(send(line, "x"), -EIO);
        CHECK_EQ(tell(line, serial_request::set_info, usual), 0);
    });
}

TEST_CASE_IN_INIT(modules_can_withdraw_and_register_the_port)
{
    REQUIRE_EQ(load_module("loop_terminal"), 0);
    with_the_port_closed([] {
        descriptor control{open_loop_terminal()};
        descriptor line{sys::open("/dev/ttyS0", quickly)};
        auto info = ask<serial_info>(line, serial_request::get_info);
        // The port is already registered and open, so registering it again must fail. After the
        // withdrawal below, the same request succeeds.
        CHECK_EQ(tell(control, loop_request::register_port, info), -1);
        sys::ioctl(control, loop_request::unregister_port);
        // Gives the hangup caused by the withdrawal time to reach the open descriptor, which then
        // reads end of file.
        sleep_ms(1);
        CHECK_EQ(receive(line), "");
        CHECK_EQ(send(descriptor{sys::open("/dev/ttyS0", quickly)}, "x"), -EIO);
        CHECK_EQ(tell(control, loop_request::register_port, info), 0);
        CHECK_CONTAINS(kernel_log(), "tty00 at 0xac000000 (irq = 17) is a 16550A");
    });
}

TEST_CASE(input_that_cannot_be_delivered_does_not_stop_the_system)
{
    descriptor control{open_loop_terminal()};
    serial_line line;
    make_raw(line);
    // While the module holds the flip area, input from the port cannot be passed on to the line.
    CHECK_EQ(sys::ioctl(control, loop_request::hold_flip_of, +line), 0);
    // Ten pieces of 100 equal letters, from 'a' to 'j', make the 1000 bytes that must arrive in
    // the end.
    for (int piece = 0; piece < 10; ++piece)
        simulator(("type \"" + std::string(100, 'a' + piece) + "\"").c_str());
    sleep_ms(200);
    CHECK_EQ(ask(line, tty_request::input_count), 0);

    // A read lets go of the flip area.
    receive(line);
    sleep_ms(200);
    CHECK_EQ(receive(line).size(), 1000);
}
