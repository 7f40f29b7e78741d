// Sending, queueing, blocking and waiting for signals.

#include "support/tasks.h"

namespace {

// The call refuses a record that claims signal_code::user with -EPERM, so the records made here
// carry a negative code by default.
constexpr int queued_code = -1;
constexpr int queue_limit = 1024;
// Takes in SIGKILL and SIGSTOP as well. The kernel drops these two from a mask without an error,
// so the set can be passed as it is.
constexpr signal_set every_signal = ~signal_set{};

volatile int signals_caught;

void count_signal(int)
{
    signals_caught = signals_caught + 1;
}

signal_set pending_signals()
{
    signal_set pending;
    CHECK_EQ(sys::rt_sigpending(&pending, sizeof pending), 0);
    return pending;
}

long queue_to_self(int signal, u32 payload, int code = queued_code)
{
    signal_info info{.code = code, .payload = {payload}};
    return sys::rt_sigqueueinfo(sys::getpid(), signal, &info);
}

// SIGRTMIN has to be blocked before this, or the first record would be delivered and its default
// action would end the process. The payloads run from 0 up to one less than the result.
int fill_the_queue()
{
    int queued = 0;
    // Goes one past the limit, so that a kernel without one gives 1025 here and not an endless
    // loop.
    while (queued <= queue_limit && queue_to_self(SIGRTMIN, queued) == 0)
        queued++;
    return queued;
}

} // namespace

TEST_CASE(only_real_time_signals_arrive_as_often_as_they_were_sent)
{
    for (int signal : {SIGINT, SIGRTMIN, SIGNAL_COUNT}) {
        signals_caught = 0;
        handle_signal(signal, count_signal);
        // Both signals have to be pending before the first is delivered. Unblocked, SIGINT would
        // be handled after each kill and counted twice.
        change_blocked(SIG_BLOCK, signal_set::of(signal));
        sys::kill(sys::getpid(), signal);
        sys::kill(sys::getpid(), signal);
        CHECK(pending_signals() == signal_set::of(signal));
        change_blocked(SIG_UNBLOCK, signal_set::of(signal));
        CHECK_EQ(signals_caught, signal == SIGINT ? 1 : 2, "signal %d", signal);
    }
}

TEST_CASE(the_queue_keeps_its_order_and_its_limit)
{
    needs_simulator();
    change_blocked(SIG_BLOCK, every_signal);
    CHECK_EQ(queue_to_self(SIGRTMIN, 0, signal_code::user), -EPERM);
    CHECK_EQ(fill_the_queue(), queue_limit);
    CHECK_EQ(file_text("/proc/sys/kernel/rtsig-nr"), "1024\n");
    CHECK_EQ(queue_to_self(SIGRTMIN, 0), -EAGAIN);
    CHECK_EQ(sys::kill(sys::getpid(), SIGRTMIN + 1), 0); // pending, but without a record

    signal_info info;
    for (int count = 0; count < queue_limit; count++) {
        // The lower signal number is taken first, and among equal ones the oldest, so the payloads
        // come back as 0, 1, 2 and on to 1023.
        REQUIRE_EQ(take_signal(every_signal, &info), SIGRTMIN);
        REQUIRE_EQ(info.payload[0], count);
    }
    CHECK_EQ(take_signal(every_signal, &info), SIGRTMIN + 1);
    CHECK_EQ(info.pid, 0);
    long start = ticks();
    for (int count = 0; count < 10; count++)
        CHECK_EQ(take_signal(every_signal), -EAGAIN);
    CHECK_RANGE(ticks() - start, 0, 1);
}

TEST_CASE(records_leave_from_anywhere_in_the_queue_and_none_is_leaked)
{
    constexpr int other = SIGRTMIN + 40;
    change_blocked(SIG_BLOCK, signal_set::of(SIGRTMIN, other));
    // The child ends with its 1024 records still queued. The limit holds for the whole system, so
    // the last check of this test succeeds only if the exit gave them back.
    CHECK_EQ(in_child([] { CHECK_EQ(fill_the_queue(), queue_limit); }), 0);

    queue_to_self(other, 1);
    queue_to_self(SIGRTMIN, 2);
    queue_to_self(other, 3);
    // Ignoring a signal throws away what is pending of it, here the first and the last of three
    // records, and has to leave the one in the middle.
    set_disposition(other, SIG_IGN);
    // This record goes to the end of the queue just after the last one was removed, so a stale end
    // would lose it.
    sys::kill(sys::getpid(), SIGRTMIN);

    signal_info info;
    CHECK_EQ(take_signal(every_signal, &info), SIGRTMIN);
    CHECK_EQ(info.payload[0], 2);
    CHECK_EQ(take_signal(every_signal, &info), SIGRTMIN);
    CHECK_EQ(info.pid, sys::getpid());
    CHECK(pending_signals().empty());
    CHECK_EQ(fill_the_queue(), queue_limit);
}

TEST_CASE(a_waiter_cannot_swallow_kill_or_stop)
{
    pid_t child = spawn([] {
        for (;;)
            sys::rt_sigtimedwait(&every_signal, nullptr, nullptr, sizeof every_signal);
    });
    constexpr int no_news = -1;
    constexpr struct {
        int signal, status;
    } rows[] = {{SIGTERM, no_news},
                {SIGSTOP, wait_status::stopped(SIGSTOP)},
                {SIGCONT, no_news},
                {SIGKILL, SIGKILL}};
    // Without this the first SIGTERM could reach the child before it waits, and end it.
    let_others_run();
    for (auto [signal, expected] : rows) {
        sys::kill(child, signal);
        let_others_run();
        // With WNOHANG and nothing to report the status is not written, so the -1 stays. That is
        // the case for SIGTERM, which the wait takes, and for SIGCONT, as continued children are
        // not asked for.
        int status = no_news;
        sys::waitpid(child, &status, WUNTRACED | WNOHANG);
        CHECK_EQ(status, expected, "signal %d", signal);
    }
}

TEST_CASE(a_wait_ends_with_its_signal_another_one_or_its_time)
{
    needs_simulator();
    constexpr signal_set child_signal = signal_set::of(SIGCHLD);
    constexpr time_span brief{0, 50'000'000}, ample{5, 0}, malformed{0, -1};
    auto wait = [&](const time_span& timeout) {
        return sys::rt_sigtimedwait(&child_signal, nullptr, &timeout, sizeof child_signal);
    };
    change_blocked(SIG_BLOCK, child_signal);
    spawn([] { let_others_run(); });
    CHECK_EQ(wait(ample), SIGCHLD); // although its action is to be dropped
    // The wait lets its signals through for a while and has to put the old mask back.
    CHECK_EQ(sys::sgetmask(), child_signal.words[0]);

    long start = ticks();
    CHECK_EQ(wait(brief), -EAGAIN);
    // 50 ms are 5 ticks, and one more makes up for the tick already begun.
    CHECK_EQ(ticks() - start, 6);
    CHECK_EQ(wait(malformed), -EINVAL);

    handle_signal(SIGALRM, count_signal);
    sys::alarm(1);
    CHECK_EQ(wait(ample), -EINTR);
}

TEST_CASE(a_waiter_is_given_a_signal_whose_default_is_to_drop_it_but_not_an_ignored_one)
{
    constexpr signal_set wanted = signal_set::of(SIGTERM, SIGWINCH);
    constexpr time_span ample{1, 0};
    set_disposition(SIGTERM, SIG_IGN);
    pid_t self = sys::getpid();
    for (int signal : {SIGTERM, SIGWINCH}) {
        pid_t sender = spawn([=] {
            let_others_run();
            sys::kill(self, signal);
        });
        long taken = sys::rt_sigtimedwait(&wanted, nullptr, &ample, sizeof wanted);
        CHECK_EQ(taken, signal == SIGWINCH ? SIGWINCH : -EAGAIN, "signal %d", signal);
        wait_for(sender);
    }
}

TEST_CASE(harmless_signals_do_nothing_even_after_being_blocked)
{
    for (int signal : {SIGCHLD, SIGWINCH, SIGURG, SIGCONT}) {
        change_blocked(SIG_BLOCK, signal_set::of(signal));
        sys::kill(sys::getpid(), signal);
        CHECK(pending_signals().contains(signal));
        set_disposition(signal, SIG_DFL);
        // The default drops all of them but SIGURG at once.
        CHECK_EQ(pending_signals().contains(signal), signal == SIGURG, "signal %d", signal);

        sys::kill(sys::getpid(), signal);
        // Delivery now meets the default action, which must drop the signal and neither end nor
        // stop the process.
        change_blocked(SIG_UNBLOCK, signal_set::of(signal));
        CHECK(pending_signals().empty(), "signal %d", signal);
    }
}

TEST_CASE(stopping_and_continuing_cancel_each_other)
{
    change_blocked(SIG_BLOCK, every_signal);
    // With all blocked, a signal stays pending until the next one, of the opposite kind, removes
    // it. SIGCONT takes away SIGTSTP, SIGTTIN takes away that SIGCONT, and the last SIGCONT takes
    // away SIGTTIN.
    for (int signal : {SIGTSTP, SIGCONT, SIGTTIN, SIGCONT}) {
        sys::kill(sys::getpid(), signal);
        CHECK(pending_signals() == signal_set::of(signal), "signal %d", signal);
    }
}

TEST_CASE(the_old_pending_call_gives_only_the_first_word)
{
    constexpr int later_signal = SIGRTMIN + 8; // in the second word
    // SIGTERM is blocked but not sent, so a call that gave the mask in place of the pending set
    // would be noticed.
    change_blocked(SIG_BLOCK, signal_set::of(SIGHUP, SIGTERM, later_signal));
    sys::kill(sys::getpid(), SIGHUP);
    sys::kill(sys::getpid(), later_signal);
    CHECK(pending_signals() == signal_set::of(SIGHUP, later_signal));

    u32 first_word = ~0U;
    CHECK_EQ(sys::sigpending(&first_word), 0);
    CHECK_EQ(first_word, signal_set::of(SIGHUP).words[0]);
    CHECK_EQ(sys::sigpending(bad_pointer<u32>()), -EFAULT);
}

TEST_CASE(kill_finds_its_targets_and_respects_their_owners)
{
    pid_t roots = spawn(sleep_for_ever);
    sys::setpgid(roots, 0);
    CHECK_EQ(in_child([&] {
                 sys::setuid(ordinary_user);
                 CHECK_EQ(sys::kill(roots, 0), -EPERM);
                 CHECK_EQ(sys::kill(-roots, SIGTERM), -EPERM);
                 CHECK_EQ(sys::kill(roots, SIGCONT), 0); // in the same session
                 // Passes over the caller and those it has no right to signal, and reports success
                 // even so.
                 CHECK_EQ(sys::kill(-1, SIGTERM), 0);

                 pid_t own = spawn(sleep_for_ever);
                 REQUIRE_EQ(sys::setpgid(own, roots), 0);
                 // One member that accepts the signal is enough for success, though roots refuses
                 // it.
                 CHECK_EQ(sys::kill(-roots, SIGTERM), 0);
                 CHECK_EQ(wait_for(own), SIGTERM);

                 own = spawn(sleep_for_ever);
                 CHECK_EQ(sys::kill(-1, SIGHUP), 0);
                 CHECK_EQ(wait_for(own), SIGHUP);

                 // A new session ends the exception for SIGCONT.
                 sys::setsid();
                 CHECK_EQ(sys::kill(roots, SIGCONT), -EPERM);
             }),
             0);
    CHECK_EQ(sys::waitpid(roots, nullptr, WNOHANG), 0);
    CHECK_EQ(sys::kill(roots, SIGNAL_COUNT + 1), -EINVAL);
    CHECK_EQ(sys::kill(roots, -1), -EINVAL);
    CHECK_EQ(sys::kill(no_such_pid, 0), -ESRCH);
    CHECK_EQ(sys::kill(-no_such_pid, 0), -ESRCH);
    CHECK_EQ(sys::kill(INT32_MIN, 0), -EINVAL);
    kill_and_reap(roots);
}

TEST_CASE(masks_and_actions_never_take_in_kill_or_stop)
{
    constexpr signal_set blockable = ~signal_set::of(SIGKILL, SIGSTOP);
    auto blocked = [] {
        signal_set now;
        sys::rt_sigprocmask(0, nullptr, &now, sizeof now);
        return now;
    };
    change_blocked(SIG_SETMASK, every_signal);
    CHECK_EQ(sys::rt_sigprocmask(7, &every_signal, nullptr, sizeof every_signal), -EINVAL);
    CHECK_EQ(sys::rt_sigprocmask(SIG_UNBLOCK, &every_signal, nullptr, 8), -EINVAL);
    CHECK(blocked() == blockable);

    u32 none = 0, old;
    CHECK_EQ(sys::sigprocmask(SIG_SETMASK, &none, &old), 0);
    CHECK_EQ(old, blockable.words[0]);
    // The old call replaces the first word and leaves the other three as they were.
    CHECK(blocked() == (signal_set{0, ~0U, ~0U, ~0U}));
    CHECK_EQ(sys::ssetmask(~0U), 0);
    CHECK(blocked() == signal_set{blockable.words[0]});

    signal_action action{.action_handler = SIG_IGN, .action_mask = every_signal};
    for (int signal : {0, SIGKILL, SIGSTOP, SIGNAL_COUNT + 1})
        CHECK_EQ(sys::rt_sigaction(signal, &action, nullptr, sizeof(signal_set)), -EINVAL);
    CHECK_EQ(sys::rt_sigaction(SIGINT, &action, nullptr, sizeof(signal_set)), 0);
    // Reading the action of SIGKILL is allowed. It overwrites the variable, so SIGINT has to be
    // read after it for the check of the mask.
    CHECK_EQ(sys::rt_sigaction(SIGKILL, nullptr, &action, sizeof(signal_set)), 0);
    CHECK_EQ(sys::rt_sigaction(SIGINT, nullptr, &action, sizeof(signal_set)), 0);
    CHECK(action.action_mask == blockable);
}

TEST_CASE(the_alternate_stack_is_checked_and_kept)
{
    constexpr address_t elsewhere = 0x10000;
    address_t here = address_of(__builtin_frame_address(0));
    // The rows build on one another, since a refused stack leaves the former one in place. A size
    // one too small and the flag SS_ONSTACK are refused, but with SS_DISABLE the size does not
    // matter. The fifth row puts the stack around the current frame, 4 KB to either side, so the
    // task counts as running on it. That is why the last row may not even disable it.
    const struct {
        signal_stack given;
        int result;
        u32 flags_afterwards;
    } rows[] = {{{elsewhere, MIN_SIGNAL_STACK - 1, 0}, -ENOMEM, SS_DISABLE},
                {{elsewhere, MIN_SIGNAL_STACK, SS_ONSTACK}, -EINVAL, SS_DISABLE},
                {{elsewhere, MIN_SIGNAL_STACK, 0}, 0, 0},
                {{elsewhere, 1, SS_DISABLE}, 0, SS_DISABLE},
                {{here - 4 * KB, 8 * KB, 0}, 0, SS_ONSTACK},
                {{0, 0, SS_DISABLE}, -EPERM, SS_ONSTACK}};
    for (const auto& row : rows) {
        signal_stack now;
        CHECK_EQ(sys::sigaltstack(&row.given, nullptr), row.result, "row %d", &row - rows);
        CHECK_EQ(sys::sigaltstack(nullptr, &now), 0);
        CHECK_EQ(now.flags, row.flags_afterwards, "row %d", &row - rows);
    }
}
