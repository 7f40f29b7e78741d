// Pseudo-terminal pairs: their lifetime, back-pressure, packet mode and the console redirect.
// @reject tty->count
// @reject release_dev: bad

#include "support/terminal.h"

namespace {

constexpr unsigned master_major = 2;
constexpr unsigned slave_major = 3;
// One less than the 4096 places of the queue.
constexpr size_t most_queued = 4095;
constexpr uid_t some_user = 100;

long open_and_close(const char* path)
{
    // The temporary closes the device again before the caller goes on. O_NOCTTY keeps a slave from
    // becoming the controlling terminal.
    return descriptor{sys::open(path, O_RDWR | O_NOCTTY)}.error();
}

void open_every_pair()
{
    int opened[256];
    for (unsigned index = 0; index < std::size(opened); ++index) {
        opened[index] = open_device(master_major, index);
        REQUIRE(opened[index] >= 0, "master %u: %d", index, opened[index]);
        // Each slave is opened while its master is held, as without one the open fails with -EIO.
        // It is closed at once, but the masters stay open until all 256 exist.
        REQUIRE_EQ(descriptor{open_device(slave_major, index)}.error(), 0, "slave %u", index);
    }
    for (int each : opened)
        sys::close(each);
}

} // namespace

TEST_CASE(who_may_open)
{
    CHECK_EQ(open_and_close("/dev/tty"), -ENXIO);
    for (dev_t absent : {make_device(4, 0), make_device(4, 1), make_device(5, 2)})
        CHECK_EQ(open_device(major_of(absent), minor_of(absent)), -ENODEV, "%#x", absent);
    // No master is open yet, so there is nothing at the other end.
    CHECK_EQ(open_and_close("/dev/ttyp0"), -EIO);

    pty_pair pair;
    CHECK_EQ(open_and_close("/dev/ptyp0"), -EIO);
    CHECK_EQ(open_and_close("/dev/ttyp0"), 0);
    // Ends with 0, so the slave is unlocked for the checks that follow.
    for (int locked : {1, 0}) {
        CHECK_EQ(tell(pair.master, tty_request::lock_slave, locked), 0);
        CHECK_EQ(open_and_close("/dev/ttyp0"), locked ? -EIO : 0);
    }

    CHECK_EQ(sys::ioctl(pair.slave, tty_request::set_exclusive), 0);
    // Exclusive use does not bind the superuser, only the ordinary user below.
    CHECK_EQ(open_and_close("/dev/ttyp0"), 0);
    as_ordinary_user([] { CHECK_EQ(open_and_close("/dev/ttyp0"), -EBUSY); });
    CHECK_EQ(sys::ioctl(pair.slave, tty_request::clear_exclusive), 0);
    as_ordinary_user([] { CHECK_EQ(open_and_close("/dev/ttyp0"), 0); });
}

TEST_CASE(a_failed_open_leaves_nothing_behind)
{
    needs_simulator();
    for (const char* allocator : {"kmalloc", "__get_free_pages"}) {
        int refusals = 0;
        // A first open before the measurement, so that memory which is set up once and kept does
        // not count as a leak.
        open_and_close("/dev/ptyp1");
        long free_before = memory_figure("MemFree:");
        for (int round = 0; round < 10; ++round) {
            // Refuses the first allocation of an open, then the second and so on. When no refusal
            // has happened, nth is beyond the last allocation and the round is over.
            for (int nth = 1;; ++nth) {
                char line[64];
                bounded_writer{line}.print("fail %s %d", allocator, nth);
                simulator(line);
                long result = open_and_close("/dev/ptyp1");
                simulator("fail off");
                if (!simulator("get failed"))
                    break;
                // Success is allowed too, since an open may get by without some allocation.
                CHECK(result == -ENOMEM || result == 0, "%s: %ld", line, result);
                refusals += result == -ENOMEM;
                // The same pair must open normally straight after each refusal.
                REQUIRE_EQ(open_and_close("/dev/ptyp1"), 0, "%s", line);
            }
        }
        // Ten rounds must give at least 20, that is two per round. Without this the test could
        // pass with hardly any open having failed.
        CHECK(refusals >= 20, "%s: %d", allocator, refusals);
        CHECK_RANGE(free_before - memory_figure("MemFree:"), -16, 16, "%s", allocator);
    }
}

TEST_CASE(all_pairs_come_and_go)
{
    // The first pass lets lasting allocations happen, so the second one should leave free memory
    // about as it was.
    open_every_pair();
    long free_before = memory_figure("MemFree:");
    open_every_pair();
    CHECK_RANGE(free_before - memory_figure("MemFree:"), -400, 400);
}

TEST_CASE(closing_the_master_hangs_up)
{
    int master = sys::open("/dev/ptyp0", O_RDWR);
    int slave = sys::open("/dev/ttyp0", O_RDWR);
    // Ignoring the carrier does not spare the terminal from the hang-up when its master closes.
    change_modes(slave, {.control = CLOCAL});
    take_control(slave);
    count_signals({SIGHUP, SIGCONT});
    pid_t reader = spawn([&] {
        // The child has its own copy of the master. Unless it goes, the close in the parent is not
        // the last one and nothing hangs up.
        sys::close(master);
        CHECK_EQ(receive(slave), "");
    });
    // The reader should already be waiting, so that the hang-up has to wake it.
    sleep_ms(50);
    sys::close(master);
    CHECK_EQ(caught(SIGHUP), 1);
    CHECK_EQ(caught(SIGCONT), 1);
    CHECK_EQ(wait_for(reader), 0);

    CHECK_EQ(receive(slave), "");
    CHECK_EQ(send(slave, "x"), -EIO);
    CHECK_EQ(ready_events(slave), POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM);
    CHECK_EQ(tell(slave, tty_request::set_foreground_group, 1), -ENOTTY);
    CHECK_EQ(tell(slave, tty_request::get_settings, termios{}), -EIO);
    CHECK_EQ(open_and_close("/dev/tty"), -ENXIO);
    // The slave is still open, and that alone keeps the pair from being used anew.
    CHECK_EQ(open_and_close("/dev/ptyp0"), -EIO);
    CHECK_EQ(open_and_close("/dev/ttyp0"), -EIO);

    sys::close(slave);
    // With both ends closed the pair starts afresh: the CLOCAL set above is gone.
    CHECK_EQ(settings_of(pty_pair{}.slave).c_cflag, B38400 | CS8 | CREAD);
    set_disposition(SIGHUP, SIG_IGN);
}

TEST_CASE(the_master_outlives_the_slave)
{
    descriptor master{sys::open("/dev/ptyp0", O_RDWR)};
    // The temporary slave is closed at the end of this statement, with its text still unread.
    send(descriptor{sys::open("/dev/ttyp0", O_RDWR)}, "last words");
    CHECK(ready_events(master) & POLLHUP);
    // What was written comes first, and the error follows once the queue is empty.
    CHECK_EQ(receive(master), "last words");
    CHECK_EQ(receive(master), failure(EIO));

    descriptor slave{sys::open("/dev/ttyp0", O_RDWR)};
    // A new slave ends the hung-up state: POLLHUP is gone.
    CHECK_EQ(ready_events(master), POLLOUT);
}

TEST_CASE(a_hang_up_resets_the_editing_too)
{
    pty_pair pair;
    make_raw(pair.slave);
    // The hang-up signals the session that holds the terminal, which is this process.
    set_disposition(SIGHUP, SIG_IGN);
    take_control(pair.slave);
    CHECK_EQ(sys::vhangup(), 0);

    // The old descriptor is dead after the hang-up, so the slave is opened anew. Erase and the
    // translated return work again although the terminal was raw.
    descriptor again{sys::open("/dev/ttyp0", O_RDWR | O_NONBLOCK | O_NOCTTY)};
    send(pair.master, "ab\x7f\r");
    CHECK_EQ(receive(again), "a\n");
}

TEST_CASE(a_full_queue_pushes_back)
{
    pty_pair pair;
    make_raw(pair.slave);
    std::string text(20000, 'x');
    CHECK_EQ(sys::write(pair.master, text.data(), 2047), 2047);
    // The master sees nothing of the slave's queue below half of 4096: 2047 characters count as 0,
    // and one more as 2048. From there on poll no longer reports room, although a write would
    // still find some.
    CHECK_EQ(ask(pair.master, tty_request::output_count), 0);
    send(pair.master, "x");
    CHECK_EQ(ask(pair.master, tty_request::output_count), 2048);
    CHECK_EQ(ready_events(pair.master), 0);

    // Empties the slave's queue, so the next write finds room for the full 4095.
    CHECK_EQ(sys::ioctl(pair.slave, tty_request::flush, TCIFLUSH), 0);
    CHECK_EQ(send(pair.master, text), most_queued);
    CHECK_EQ(send(pair.master, text), -EAGAIN);
}

TEST_CASE(bulk_data_reaches_a_slow_reader)
{
    const std::string text = random_text(MB);
    for (bool to_slave : {true, false}) {
        pty_pair pair;
        make_raw(pair.slave, {.output = OPOST});
        make_blocking(pair.master);
        make_blocking(pair.slave);
        int from = to_slave ? pair.master : pair.slave;
        int to = to_slave ? pair.slave : pair.master;
        // Far more than a queue holds, so the writer blocks until the other process reads.
        pid_t writer = spawn([&] { CHECK_EQ(send(from, text), text.size()); });

        random_numbers sizes{1};
        for (size_t done = 0; done < text.size();) {
            // Pieces of varying size, at least one byte, shift the place where the queue wraps.
            // The occasional pause below lets it fill up.
            std::string piece = receive(to, 1 + sizes.below(3000));
            REQUIRE(text.compare(done, piece.size(), piece) == 0, "at %zu", done);
            done += piece.size();
            if (sizes.below(20) == 0)
                sleep_ms(1);
        }
        CHECK_EQ(wait_for(writer), 0);
    }
}

TEST_CASE(draining_waits_for_the_master)
{
    needs_simulator();
    pty_pair pair;
    send(pair.slave, "unread");
    count_signals({SIGALRM});
    sys::alarm(1);
    termios settings = settings_of(pair.slave);
    // Nobody reads the master, so the alarm must be what ends the wait.
    CHECK_EQ(tell(pair.slave, tty_request::drain_and_set_settings, settings), -EINTR);

    // Once the text is read the same request succeeds, after about nine ticks and not before.
    pid_t reader = after_ms(90, [&] { receive(pair.master); });
    long start = ticks();
    CHECK_EQ(tell(pair.slave, tty_request::drain_and_set_settings, settings), 0);
    CHECK_RANGE(ticks() - start, 9, 12);
    wait_for(reader);
}

TEST_CASE(flow_requests)
{
    pty_pair pair;
    auto flow = [&](unsigned action) { return sys::ioctl(pair.slave, tty_request::flow, action); };
    CHECK_EQ(flow(TCOOFF), 0);
    send(pair.master, "\x11");
    // A start character from the other side does not undo a stop made by request.
    CHECK_EQ(send(pair.slave, "x"), -EAGAIN);
    CHECK_EQ(flow(TCOON), 0);

    // A flow character gets out although output is stopped, which it stays.
    send(pair.master, "\x13");
    CHECK_EQ(flow(TCIOFF), 0);
    // With no start character set, TCION has nothing to send, so the master will find the stop
    // character alone.
    set_key(pair.slave, VSTART, DISABLED_CHARACTER);
    CHECK_EQ(flow(TCION), 0);
    CHECK_EQ(send(pair.slave, "x"), -EAGAIN);
    CHECK_EQ(receive(pair.master), "\x13");
    CHECK_EQ(flow(TCION + 1), -EINVAL);
}

TEST_CASE(packet_mode)
{
    pty_pair pair;
    CHECK_EQ(tell(pair.slave, tty_request::set_packet_mode, 1), -ENOTTY);
    CHECK_EQ(tell(pair.master, tty_request::set_packet_mode, 1), 0);
    send(pair.slave, "hi");
    // In packet mode data is preceded by a zero byte, which tells it from a status.
    CHECK_EQ(receive(pair.master), "\0hi"sv);

    auto expect = [&](char status) {
        CHECK_EQ(ready_events(pair.master), POLLPRI | POLLIN | POLLRDNORM | POLLOUT);
        // A status must survive a failed read, or the next line would not find it.
        CHECK_EQ(sys::read(pair.master, bad_pointer(), 1), -EFAULT);
        CHECK_EQ(receive(pair.master), std::string(1, status));
    };
    send(pair.master, "\x13");
    expect(packet_status::stopped);
    // Three changes before a read give one status, and the last state counts.
    send(pair.master, "\x11\x13\x11");
    expect(packet_status::started);
    // Both queues are flushed by one request, and the two bits arrive in one byte.
    sys::ioctl(pair.slave, tty_request::flush, TCIOFLUSH);
    expect(packet_status::input_flushed | packet_status::output_flushed);
    change_modes(pair.slave, {}, {.input = IXON});
    expect(packet_status::unusual_flow);
    change_modes(pair.slave, {.input = IXON});
    expect(packet_status::usual_flow);
    CHECK_EQ(receive(pair.master), failure(EAGAIN));
}

TEST_CASE(the_console_can_be_redirected)
{
    needs_simulator();
    // Only by the superuser: an ordinary user would read what others write to the console.
    CHECK_EQ(in_child([] {
                 descriptor own{sys::open("/dev/ptyp1", O_RDWR | O_NONBLOCK)};
                 descriptor slave{sys::open("/dev/ttyp1", O_RDWR | O_NOCTTY)};
                 sys::setuid(some_user);
                 CHECK_EQ(sys::ioctl(own, tty_request::redirect_console), -EPERM);
                 CHECK_EQ(sys::ioctl(slave, tty_request::redirect_console), -EPERM);
                 CHECK_EQ(sys::ioctl(standard_output, tty_request::redirect_console), -EPERM);
             }),
             0);
    int master = sys::open("/dev/ptyp0", O_RDWR | O_NONBLOCK);
    CHECK_EQ(sys::ioctl(master, tty_request::redirect_console), 0);
    // Kept and checked at the end: a failure reported now would go into the redirect.
    long again = sys::ioctl(master, tty_request::redirect_console);
    send(standard_output, "aside");
    std::string diverted = receive(master);

    // A writer that is stuck in the redirect goes on to the real console.
    std::string text(3 * most_queued, ' ');
    pid_t writer = spawn([&] {
        // As long as the child holds the master, the close below would not end the redirect.
        sys::close(master);
        CHECK_EQ(send(standard_output, text), text.size());
    });
    sleep_ms(50);
    simulator("uart capture");
    sys::close(master);
    int status = wait_for(writer);
    // The rest must have left the port before the capture is shown.
    sys::ioctl(standard_output, tty_request::drain, 1);
    simulator("uart show");

    CHECK_EQ(status, 0);
    CHECK_EQ(again, -EBUSY);
    CHECK_EQ(diverted, "aside");
}
