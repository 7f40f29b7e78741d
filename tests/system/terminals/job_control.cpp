// Controlling terminals, foreground groups and the signals that terminals send.

#include "support/terminal.h"

namespace {

// A child in a group of its own, which the caller keeps from being orphaned.
template <typename Body>
int in_background(Body body)
{
    pid_t child = spawn([&] {
        sys::setpgid(0, 0);
        body();
    });
    // WUNTRACED makes the wait return for a stopped child too, so the status tells a stop from an
    // exit.
    int status = wait_for(child, WUNTRACED);
    // The signal finds a child that was merely stopped, which is then killed and reaped. One that
    // exited has been reaped already, so the kill fails and there is nothing left to wait for.
    if (sys::kill(child, SIGKILL) == 0)
        wait_for(child);
    return status;
}

// The pair is the caller's controlling terminal, and closing it does the caller no harm.
struct session : pty_pair {
    session()
    {
        set_disposition(SIGHUP, SIG_IGN);
        take_control(slave);
    }
};

bool has_controlling_terminal()
{
    // Opening /dev/tty succeeds only for a process with a controlling terminal. The temporary
    // descriptor closes itself again.
    return descriptor{sys::open("/dev/tty", O_RDWR)} >= 0;
}

} // namespace

TEST_CASE(a_leader_acquires_by_opening)
{
    set_disposition(SIGHUP, SIG_IGN);
    sys::setsid();
    pty_pair pair;
    descriptor console{sys::open("/dev/console", O_RDWR)};
    CHECK(!has_controlling_terminal());
    // The slave side answers only a caller that it controls, while the master may always ask and
    // gets -1 when there is no foreground group.
    CHECK_EQ(tell(pair.slave, tty_request::get_foreground_group, 0), -ENOTTY);
    CHECK_EQ(ask(pair.master, tty_request::get_foreground_group), -1);
    CHECK_EQ(tell(pair.master, tty_request::get_session, 0), -ENOTTY);

    // A session leader without a terminal acquires one just by opening it without O_NOCTTY.
    descriptor opened{sys::open("/dev/ttyp0", O_RDWR)};
    descriptor alias{sys::open("/dev/tty", O_RDWR)};
    CHECK_EQ(sys::fcntl(alias, F_GETFL), O_RDWR);
    CHECK_EQ(ask(alias, tty_request::get_session), sys::getpid());
    CHECK_EQ(ask(pair.master, tty_request::get_foreground_group), sys::getpid());

    count_signals({SIGHUP, SIGCONT});
    // /dev/console is not this session's controlling terminal, so it cannot be given up.
    CHECK_EQ(sys::ioctl(console, tty_request::give_up), -ENOTTY);
    CHECK_EQ(sys::ioctl(alias, tty_request::give_up), 0);
    // When the leader lets go, the foreground group gets both signals, and the caller is in that
    // group.
    CHECK_EQ(caught(SIGHUP) + caught(SIGCONT), 2);
    CHECK(!has_controlling_terminal());
}

TEST_CASE(only_the_superuser_reaches_into_another_session)
{
    session pair;
    as_ordinary_user([&] {
        CHECK_EQ(tell(pair.slave, tty_request::push_input, 'a'), 0);
        sys::setsid();
        // After setsid() the terminal belongs to a foreign session, so the same call that worked
        // above is refused.
        CHECK_EQ(tell(pair.slave, tty_request::push_input, 'b'), -EPERM);
        CHECK_EQ(sys::ioctl(pair.slave, tty_request::acquire, 1), -EPERM);
    });
    // Group 1 is not in this session; a negative group is rejected as invalid.
    CHECK_EQ(tell(pair.slave, tty_request::set_foreground_group, 1), -EPERM);
    CHECK_EQ(tell(pair.slave, tty_request::set_foreground_group, -1), -EINVAL);

    CHECK_EQ(in_child([&] {
                 sys::setsid();
                 CHECK_EQ(tell(pair.slave, tty_request::push_input, '\n'), 0);
                 // Argument 0 will not take a terminal from another session, even for the
                 // superuser; argument 1 takes it, and the old session loses it.
                 CHECK_EQ(sys::ioctl(pair.slave, tty_request::acquire, 0), -EPERM);
                 CHECK_EQ(sys::ioctl(pair.slave, tty_request::acquire, 1), 0);
             }),
             0);
    CHECK(!has_controlling_terminal());
    // The pushed 'a' waited for the newline from the second child. No 'b' appears, as that push
    // was refused.
    CHECK_EQ(receive(pair.slave), "a\n");
}

TEST_CASE(keys_and_resizing_signal_the_foreground)
{
    session pair;
    count_signals({SIGINT, SIGQUIT, SIGTSTP, SIGWINCH});
    for (auto [key, signal] : {std::pair{"\x03", SIGINT}, {"\x1c", SIGQUIT}, {"\x1a", SIGTSTP}}) {
        send(pair.master, key);
        // Reading a count also resets it: SIGINT is counted once here and must be back at zero
        // below.
        CHECK_EQ(caught(signal), 1, "signal %d", signal);
    }
    // 0x16 quotes the next character, so this interrupt key is plain data. The next one is plain
    // because ISIG is off.
    send(pair.master, "\x16\x03");
    change_modes(pair.slave, {}, {.local = ISIG});
    send(pair.master, "\x03");
    CHECK_EQ(caught(SIGINT), 0);

    tty_winsize size{.rows = 24, .columns = 80};
    // Setting the same size a second time succeeds without a signal.
    for (int signals : {1, 0}) {
        CHECK_EQ(tell(pair.master, tty_request::set_window_size, size), 0);
        CHECK_EQ(caught(SIGWINCH), signals);
    }
    CHECK(ask<tty_winsize>(pair.slave, tty_request::get_window_size) == size);
}

TEST_CASE(the_background_is_stopped)
{
    session pair;
    auto read = [&] { CHECK_EQ(receive(pair.slave), failure(EIO)); };
    auto write = [&] { CHECK_EQ(send(pair.slave, "x"), 1); };
    auto configure = [&] { change_modes(pair.slave, {}); };

    CHECK_EQ(in_background(read), wait_status::stopped(SIGTTIN));
    CHECK_EQ(in_background(configure), wait_status::stopped(SIGTTOU));
    // Unlike reading and changing settings, writing from the background is allowed until TOSTOP is
    // set.
    CHECK_EQ(in_background(write), 0);
    change_modes(pair.slave, {.local = TOSTOP});
    CHECK_EQ(in_background(write), wait_status::stopped(SIGTTOU));

    set_disposition(SIGTTIN, SIG_IGN);
    set_disposition(SIGTTOU, SIG_IGN);
    // Ignored signals stay ignored in the child. With no way to stop it, the read fails with EIO,
    // which the body checks, and the write goes through.
    CHECK_EQ(in_background(read), 0);
    CHECK_EQ(in_background(write), 0);
}

TEST_CASE(an_orphaned_group_gets_errors)
{
    // The leader's own group has no parent in the session.
    session pair;
    pid_t other = spawn([] { sys::pause(); });
    // The group must exist before it can be made the foreground one, which puts the caller in the
    // background.
    sys::setpgid(other, other);
    CHECK_EQ(tell(pair.slave, tty_request::set_foreground_group, other), 0);
    // No one in the session could continue an orphaned group once stopped, so it gets an error
    // instead of a stop signal.
    CHECK_EQ(receive(pair.slave), failure(EIO));
    CHECK_EQ(sys::ioctl(pair.slave, tty_request::flush, TCIFLUSH), -EIO);
    CHECK_EQ(tell(pair.slave, tty_request::set_foreground_group, sys::getpid()), -ENOTTY);
    send(pair.master, "\x03");
    // The key reaches the group in front and not the caller, which would have died of it too.
    CHECK_EQ(wait_for(other), SIGINT);
}

TEST_CASE(the_exit_of_the_leader_hangs_up_the_foreground)
{
    pty_pair pair;
    CHECK_EQ(in_child([&] {
                 take_control(pair.slave);
                 count_signals({SIGHUP});
                 // Started after the counters, so it inherits the SIGHUP handler. It outlives the
                 // leader and reports whether the hangup arrived and the terminal was lost.
                 spawn([&] {
                     sleep_ms(500);
                     send(pair.slave, caught(SIGHUP) && !has_controlling_terminal() ? "y" : "n");
                 });
                 sleep_ms(50);
             }),
             0);
    // The answer comes about half a second after the start, so the read has to wait for it.
    make_blocking(pair.master);
    CHECK_EQ(receive(pair.master), "y");
    sleep_ms(50);
}

TEST_CASE(input_is_announced_to_the_owner)
{
    pty_pair pair;
    count_signals({SIGIO});
    CHECK_EQ(sys::fcntl(pair.slave, F_SETFL, O_ASYNC), 0);
    // Nobody set an owner, so turning on O_ASYNC has made the caller the owner.
    CHECK_EQ(sys::fcntl(pair.slave, F_GETOWN), sys::getpid());
    send(pair.master, "ab");
    // Input is handed over by lines, so "ab" is not yet readable; the newline makes it so and
    // sends one signal.
    CHECK_EQ(caught(SIGIO), 0);
    send(pair.master, "\n");
    CHECK_EQ(caught(SIGIO), 1);
    CHECK_EQ(sys::fcntl(pair.slave, F_SETFL, 0), 0);
    send(pair.master, "\n");
    CHECK_EQ(caught(SIGIO), 0);
}
