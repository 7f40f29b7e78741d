// What a parent hears of its children, and what becomes of those whose parent goes first.

#include "support/tasks.h"

namespace {

// A handler without captures cannot carry a reference, so it finds the journal here. Marks made in
// a child are read by its ancestors, so the journal must be visible across forks.
journal* signal_journal;

void note_signals_in(journal& marks)
{
    signal_journal = &marks;
    handle_signal(SIGHUP, [](int) { signal_journal->note('h'); });
    handle_signal(SIGCONT, [](int) { signal_journal->note('c'); });
}

// Gives a child that has stopped, and will note the signals that it is continued with.
pid_t stopped_child(journal& marks)
{
    // The handlers are in place before the child stops, and the wait returns only after the stop,
    // so no later signal can come too early. Once continued, the child runs off the end and exits.
    pid_t child = spawn([&] {
        note_signals_in(marks);
        sys::kill(sys::getpid(), SIGSTOP);
    });
    wait_for(child, WUNTRACED);
    return child;
}

} // namespace

TEST_CASE(the_status_and_the_signal_tell_how_a_child_ended)
{
    // An exit code keeps its low eight bits and sits in the second byte of the status: 256 becomes
    // 0 and -1 becomes 0xff00. A fatal signal sits in the low bits instead.
    CHECK_EQ(in_child([] { return 256; }), 0);
    CHECK_EQ(in_child([] { return -1; }), 0xff00);
    CHECK_EQ(in_child([] { sys::kill(sys::getpid(), SIGTERM); }), SIGTERM);

    // Only a real-time signal carries the record.
    change_blocked(SIG_BLOCK, signal_set::of(SIGRTMIN));
    for (int code : {signal_code::child_exited, signal_code::child_killed}) {
        // A child whose end is announced by a signal other than SIGCHLD is found only by a wait
        // with WCLONE. The signal is blocked, so its record stays queued and can be taken after
        // the child is reaped.
        pid_t child = sys::clone(SIGRTMIN, 0);
        if (child == 0)
            sys::exit(code == signal_code::child_killed ? sys::kill(sys::getpid(), SIGKILL) : 3);
        wait_for(child, WCLONE);

        signal_info info;
        CHECK_EQ(take_signal(signal_set::of(SIGRTMIN), &info), SIGRTMIN);
        CHECK_EQ(info.code, code);
        CHECK_EQ(info.pid, child);
    }
}

TEST_CASE(a_stop_is_reported_once_and_only_on_request)
{
    pid_t child = spawn(sleep_for_ever);
    // SIGTSTP does not stop a member of an orphaned group. In a group of its own the child has a
    // parent outside it in the same session, so the stop takes effect.
    sys::setpgid(child, 0);
    sys::kill(child, SIGTSTP);
    let_others_run();
    CHECK_EQ(sys::waitpid(child, nullptr, WNOHANG), 0);
    // A status that cannot be stored must not use up the report, which the next wait still gets:
    // signal 0x18 above the stop mark 0x7f. After that there is nothing more to tell.
    CHECK_EQ(sys::waitpid(child, bad_pointer<int>(), WUNTRACED), -EFAULT);
    CHECK_EQ(wait_for(child, WUNTRACED), 0x187f);
    CHECK_EQ(sys::waitpid(child, nullptr, WUNTRACED | WNOHANG), 0);
    kill_and_reap(child);
}

TEST_CASE(a_parent_that_wants_no_signal_for_a_stop_can_still_wait_for_it)
{
    signal_action quiet{.action_flags = SA_NOCLDSTOP};
    sys::sigaction(SIGCHLD, &quiet, nullptr);
    // Blocked, a SIGCHLD would stay pending, so finding none afterwards proves that none was sent.
    change_blocked(SIG_BLOCK, signal_set::of(SIGCHLD));
    pid_t child = spawn([] {
        let_others_run();
        sys::kill(sys::getpid(), SIGSTOP);
    });
    CHECK_EQ(wait_for(child, WUNTRACED), wait_status::stopped(SIGSTOP));
    CHECK_EQ(take_signal(signal_set::of(SIGCHLD)), -EAGAIN);
    kill_and_reap(child);
}

TEST_CASE(a_wait_sees_only_the_children_it_asks_for)
{
    CHECK_EQ(sys::waitpid(-1, nullptr, WNOHANG), -ECHILD);
    CHECK_EQ(sys::waitpid(-1, nullptr, 4), -EINVAL);

    pid_t oldest = spawn([] {});
    pid_t near = spawn([] {});
    pid_t apart = spawn([] {});
    sys::setpgid(apart, 0);
    // With no exit signal this counts as a clone child, which ordinary waits pass over.
    pid_t silent = sys::clone(0, 0);
    if (silent == 0)
        sys::exit(0);
    // Lets the four children end, so that each row finds zombies and none has to sleep.
    let_others_run();

    // The order of the rows matters, as each success reaps a child. The search starts with the
    // youngest: pid 0 skips silent, a clone, and apart, in another group, and gives near before
    // oldest.
    const struct {
        pid_t pid;
        u32 options;
        long result;
    } rows[] = {{silent, 0, -ECHILD}, {near, WCLONE, -ECHILD}, {0, 0, near},
                {-apart, 0, apart},   {-apart, 0, -ECHILD},    {-1, 0, oldest},
                {-1, 0, -ECHILD},     {-1, WCLONE, silent}};
    for (const auto& row : rows)
        CHECK_EQ(sys::waitpid(row.pid, nullptr, row.options), row.result, "row %d", &row - rows);
}

TEST_CASE(a_signal_interrupts_a_wait)
{
    pid_t child = spawn(sleep_for_ever);
    // Without a handler the alarm would kill the task instead of interrupting its wait.
    handle_signal(SIGALRM, [](int) {});
    sys::alarm(1);
    CHECK_EQ(sys::waitpid(child, nullptr, 0), -EINTR);
    kill_and_reap(child);
}

TEST_CASE(times_reach_the_grandparent_and_are_counted_once)
{
    pid_t child = spawn([] {
        pid_t spinner = spawn(spin_for_ever);
        sleep_ms(90);
        // What this gives becomes the exit code, which is how the spinner's ticks reach the
        // grandparent.
        return kill_and_reap(spinner);
    });
    int status;
    resource_usage usage;
    // The two failed waits must neither reap the child nor add its times. Counted twice, 10 ticks
    // would show as 20, well outside the margin of one below.
    CHECK_EQ(sys::wait4(child, &status, 0, bad_pointer<resource_usage>()), -EFAULT);
    CHECK_EQ(sys::wait4(child, bad_pointer<int>(), 0, nullptr), -EFAULT);
    CHECK_EQ(sys::wait4(child, &status, 0, nullptr), child);

    int spun = status >> 8;
    CHECK_RANGE(spun, 10, 25);
    CHECK_EQ(sys::getrusage(RUSAGE_CHILDREN, &usage), 0);
    CHECK_RANGE(in_ticks(usage.user_time), spun - 1, spun + 1);
    CHECK(usage.minor_faults + usage.major_faults > 0);
    CHECK_EQ(sys::getrusage(1, &usage), -EINVAL);
}

TEST_CASE_IN_INIT(orphans_go_to_the_first_process_living_or_dead)
{
    in_child([] {
        // This one has no exit signal and is dead before its parent. The first process still finds
        // it without WCLONE, so the handover must make it an ordinary child.
        if (sys::clone(0, 0) == 0)
            sys::exit(1);
        spawn([] {
            // Blocked, the signal for the parent's death can be taken and checked instead of
            // ending the task.
            change_blocked(SIG_BLOCK, signal_set::of(SIGTERM));
            CHECK_EQ(sys::prctl(SET_PARENT_DEATH_SIGNAL, SIGNAL_COUNT + 1), -EINVAL);
            CHECK_EQ(sys::prctl(SET_PARENT_DEATH_SIGNAL, SIGTERM), 0);
            sleep_ms(200);
            CHECK_EQ(sys::getppid(), 1);
            CHECK_EQ(take_signal(signal_set::of(SIGTERM)), SIGTERM);
            return 2;
        });
        let_others_run();
    });
    CHECK_EQ(wait_for(-1), wait_status::exited(1));
    CHECK_EQ(wait_for(-1), wait_status::exited(2));
}

TEST_CASE(a_stopped_group_is_hung_up_on_when_it_is_orphaned)
{
    journal marks;
    sys::setsid();

    // By the exit of the parent outside the group, and of the member that had such a parent.
    for (bool parent_is_member : {false, true}) {
        in_child([&] {
            if (parent_is_member)
                sys::setpgid(0, 0);
            pid_t child = stopped_child(marks);
            if (!parent_is_member)
                sys::setpgid(child, 0);
        });
        let_others_run();
        // Reading also empties the journal, or the second round would see four marks. The order in
        // which the two signals are handled is left open.
        std::string_view seen = marks.marks();
        CHECK(seen == "hc" || seen == "ch", "member %d", parent_is_member);
    }

    // Not while another member has a parent that could continue it.
    pid_t anchor = spawn(sleep_for_ever);
    sys::setpgid(anchor, 0);
    in_child([&] { sys::setpgid(stopped_child(marks), anchor); });
    let_others_run();
    CHECK_EQ(marks.marks(), "");
    // The stopped child is no longer a child of this task, so it is reached through its group.
    sys::kill(-anchor, SIGKILL);
}

TEST_CASE(groups_stay_inside_their_session)
{
    pid_t self = sys::getpid();
    pid_t outsider = spawn(sleep_for_ever);
    sys::setpgid(outsider, 0);
    CHECK_EQ(sys::setsid(), self);
    CHECK_EQ(sys::setsid(), -EPERM);
    pid_t child = spawn(sleep_for_ever);

    // A session leader cannot be moved, the outsider was made before setsid() and belongs to the
    // old session, and process 1 is not a child of the caller. The last two rows move the child
    // into the caller's group and out again.
    const struct {
        pid_t pid, group;
        int result;
    } rows[] = {{0, 0, -EPERM},
                {outsider, 0, -EPERM},
                {child, outsider, -EPERM},
                {child, -1, -EINVAL},
                {no_such_pid, 0, -ESRCH},
                {1, 0, -ESRCH},
                {child, self, 0},
                {child, 0, 0}};
    for (const auto& row : rows)
        CHECK_EQ(sys::setpgid(row.pid, row.group), row.result, "row %d", &row - rows);
    CHECK_EQ(sys::getpgid(child), child);
    CHECK_EQ(sys::getsid(child), self);
    CHECK_EQ(sys::getsid(no_such_pid), -ESRCH);
    kill_and_reap(child);
    kill_and_reap(outsider);
}
