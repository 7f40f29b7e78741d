// What a new task shares and gets, how many there may be, and what a failed fork leaves behind.
// @module core_scenes

#include "support/tasks.h"

namespace {

// A task that is over by the time this returns, at little cost.
pid_t passing_task()
{
    // Sharing the contexts saves copying them, and CLONE_VFORK holds the parent until the child
    // has exited. The child runs in the parent's memory, so it does nothing but exit. Without an
    // exit signal it has to be reaped with WCLONE.
    pid_t child = sys::clone(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_VFORK, 0);
    if (child == 0)
        sys::exit(0);
    REQUIRE_EQ(sys::waitpid(child, nullptr, WCLONE), child);
    return child;
}

// The children stay as zombies, which count.
int fork_until_refused()
{
    // Gives the number of children made, without the caller itself. They are left for reap_all().
    for (int made = 0;; made++) {
        pid_t child = sys::fork();
        if (child == 0)
            sys::exit(0);
        if (child < 0) {
            CHECK_EQ(child, -EAGAIN);
            return made;
        }
        // Lets the new child run and exit at once.
        sys::sched_yield();
    }
}

// Ends when no child is left. A child that is still running would make it sleep, so callers have
// to kill theirs first.
void reap_all()
{
    while (sys::waitpid(-1, nullptr, 0) > 0) {
    }
}

// Gives the number of forks that failed before one had enough memory.
int fail_each_call_of(const char* allocator)
{
    // Fails the first call, then the second, and so on, until a fork makes fewer calls than that
    // and succeeds. If the fourth attempt gets through, the answer is 3.
    for (int call = 1;; call++) {
        simulator(formatted("fail %s %d", allocator, call));
        pid_t child = sys::fork();
        // Switched off directly after the fork, in parent and child alike, so that nothing else
        // meets the failure.
        simulator("fail off");
        if (child == 0)
            sys::exit(0);
        if (child > 0) {
            wait_for(child);
            return call - 1;
        }
        REQUIRE_EQ(child, -ENOMEM, "call %d of %s", call, allocator);
    }
}

} // namespace

TEST_CASE(each_context_is_shared_only_on_request)
{
    // One flag at a time, and none at first, so that each change the child makes can be traced to
    // a single flag.
    for (u32 shared : {0U, CLONE_VM, CLONE_FS, CLONE_FILES, CLONE_SIGHAND}) {
        static volatile bool stored;
        static constexpr signal_action ignore{.action_handler = SIG_IGN};
        // A round that shares a context leaves the child's change in the parent, so everything is
        // set afresh.
        stored = false;
        sys::umask(0);
        set_disposition(SIGINT, SIG_DFL);
        int spare = sys::dup(standard_input);

        // The parent sleeps until the child has exited, so its changes are complete when they are
        // looked at.
        pid_t child = sys::clone(shared | CLONE_VFORK | SIGCHLD, 0);
        if (child == 0) {
            stored = true;
            sys::umask(077);
            sys::close(spare);
            sys::sigaction(SIGINT, &ignore, nullptr);
            sys::exit(0);
        }
        wait_for(child);

        signal_action action;
        sys::sigaction(SIGINT, nullptr, &action);
        CHECK_EQ(stored, shared == CLONE_VM, "flags %x", shared);
        // umask() gives the old mask, which is nonzero only if the child's 077 came through. In
        // the same way, close() fails only if the child has already closed the descriptor.
        CHECK_EQ(sys::umask(0) != 0, shared == CLONE_FS, "flags %x", shared);
        CHECK_EQ(sys::close(spare) != 0, shared == CLONE_FILES, "flags %x", shared);
        CHECK_EQ(action.action_handler == SIG_IGN, shared == CLONE_SIGHAND, "flags %x", shared);
    }
}

TEST_CASE(a_child_inherits_the_mask_but_nothing_that_is_pending)
{
    constexpr signal_set both = signal_set::of(SIGINT, SIGRTMIN);
    change_blocked(SIG_BLOCK, both);
    sys::kill(sys::getpid(), SIGINT);
    sys::kill(sys::getpid(), SIGRTMIN);
    CHECK_EQ(in_child([&] {
                 CHECK_EQ(take_signal(both), -EAGAIN);
                 // Had the child not inherited the mask, this would kill it and the status would
                 // not be 0.
                 sys::kill(sys::getpid(), SIGRTMIN);
                 CHECK_EQ(take_signal(both), SIGRTMIN);
             }),
             0);
    // The parent's own two are still there, each once, and the lower number comes first.
    CHECK_EQ(take_signal(both), SIGINT);
    CHECK_EQ(take_signal(both), SIGRTMIN);
    CHECK_EQ(take_signal(both), -EAGAIN);
}

TEST_CASE(a_vfork_parent_waits_for_the_exec_and_no_longer)
{
    needs_simulator();
    long start = ticks();
    pid_t child = sys::clone(CLONE_VFORK | SIGCHLD, 0);
    if (child == 0) {
        const char* arguments[] = {"sleep", "5", nullptr};
        sleep_ms(200);
        sys::exit(sys::execve("/bin/sleep", arguments, environment));
    }
    // The child sleeps for 200 ms, or 20 ticks, before its exec. Waiting for its exit as well
    // would take another 5 seconds.
    CHECK_RANGE(ticks() - start, 20, 25);
    let_others_run();
    CHECK_EQ(sys::waitpid(child, nullptr, WNOHANG), 0);
    // After an exec the parent may no longer move its child to another group.
    CHECK_EQ(sys::setpgid(child, 0), -EACCES);
    kill_and_reap(child);
}

TEST_CASE(a_child_joins_the_group_that_its_parent_is_in_when_the_fork_ends)
{
    needs_simulator();
    open_stage();
    pid_t forker = spawn([] {
        act_scene("hold_mappings");
        pid_t child = sys::fork(); // sleeps while its mappings are held
        if (child == 0)
            sys::exit(sys::getpgrp() == sys::getppid());
        return wait_for(child) == wait_status::exited(true) ? 0 : 1;
    });
    sleep_ms(50);
    // Comes while the fork sleeps, so the group changes between the fork's start and its end.
    CHECK_EQ(sys::setpgid(forker, forker), 0);
    CHECK_EQ(wait_for(forker), 0);
}

// Were the clone let through, the child would exit and leave a zombie that takes every kill by pid.
TEST_CASE(no_task_but_the_boot_task_shares_its_pid)
{
    for (uid_t user : {ordinary_user, 0U}) {
        pid_t cloner = spawn([=] {
            sys::setuid(user);
            pid_t child = sys::clone(CLONE_PID | SIGCHLD, 0);
            if (child == 0)
                sys::exit(0);
            CHECK_EQ(child, -EPERM, "user %u", user);
            sleep_for_ever();
        });
        let_others_run();
        // The signal must reach the cloner itself, whose status below then shows SIGKILL and not
        // an ordinary exit.
        CHECK_EQ(sys::kill(cloner, SIGKILL), 0);
        let_others_run();
        int status = 0;
        CHECK_EQ(sys::waitpid(cloner, &status, WNOHANG), cloner, "user %u", user);
        CHECK_EQ(status, SIGKILL, "user %u", user);
    }
}

TEST_CASE(a_user_has_256_tasks_and_gets_them_back)
{
    // Not the same user, although the low halves agree.
    constexpr uid_t big_user = 0x10000 + ordinary_user;
    pid_t stranger = spawn([] {
        sys::setuid(ordinary_user);
        sleep_for_ever();
    });
    let_others_run();
    CHECK_EQ(in_child([] {
                 sys::setuid(big_user);
                 for (int round = 0; round < 2; round++) {
                     // The task itself is the 256th. If the stranger were counted with it, 254
                     // would be the answer; the second round shows that reaped children free their
                     // places.
                     CHECK_EQ(fork_until_refused(), 255);
                     reap_all();
                 }
             }),
             0);
    kill_and_reap(stranger);
}

TEST_CASE(the_last_slots_are_kept_for_root)
{
    auto task_count = [] {
        system_info info;
        sys::sysinfo(&info);
        // The count from sysinfo is one short of the total.
        return info.tasks + 1;
    };
    // Raised so far that the limit for one user is not what stops the forks.
    resource_limit plenty{1000, 1000};
    sys::setrlimit(RLIMIT_NPROC, &plenty);
    // The real id decides who may have the last slots, even with an effective id of 0. The saved 0
    // allows the way back.
    sys::setresuid(ordinary_user, 0, 0);
    fork_until_refused();
    CHECK_EQ(task_count(), 508);
    sys::setresuid(0, 0, 0);
    // The 508 tasks are still there as zombies, so root gets to 511 in all.
    CHECK_EQ(fork_until_refused(), 3);
    reap_all();
}

TEST_CASE(pids_wrap_to_300_and_skip_numbers_in_use)
{
    constexpr pid_t highest = 32767, first_reused = 300;
    auto run_up_to = [](pid_t last) {
        // Compares for equality, so the last pid must be free or the loop goes round for ever.
        while (passing_task() != last) {
        }
    };
    run_up_to(highest);
    CHECK_EQ(passing_task(), first_reused);

    // A group outlives its leader.
    pid_t leader = spawn(sleep_for_ever);
    pid_t member = spawn(sleep_for_ever);
    sys::setpgid(leader, leader);
    sys::setpgid(member, leader);
    kill_and_reap(leader);

    run_up_to(highest);
    CHECK_EQ(passing_task(), first_reused);
    // The leader and the member took the two pids after 300. The leader is gone, but its number
    // still names a group, so both are skipped: with 301 and 302 in use, 303 comes next.
    CHECK_EQ(passing_task(), member + 1);
    kill_and_reap(member);
}

TEST_CASE(a_uid_that_cannot_be_counted_is_not_taken)
{
    needs_simulator();
    constexpr uid_t uncounted_user = 2001;
    constexpr int limit = 2;
    resource_limit two{limit, limit};
    sys::setrlimit(RLIMIT_NPROC, &two);

    // The first allocation is the one that fails, so the new user cannot be counted and the ids
    // must stay as they were.
    simulator("fail kmem_cache_alloc 1");
    CHECK_EQ(sys::setuid(uncounted_user), -EAGAIN);
    CHECK_EQ(sys::getuid(), 0);
    CHECK_EQ(sys::geteuid(), 0);

    // With memory back, the change succeeds and counts the task once: with a limit of 2 there is
    // room for one fork.
    CHECK_EQ(sys::setresuid(uncounted_user, uncounted_user, uncounted_user), 0);
    CHECK_EQ(fork_until_refused(), limit - 1, "the task itself is one of the two");
    reap_all();
}

TEST_CASE(a_fork_without_memory_gives_everything_back)
{
    needs_simulator();
    // A task that stayed counted would turn the next failure into -EAGAIN.
    resource_limit one_child{2, 2};
    sys::setrlimit(RLIMIT_NPROC, &one_child);
    sys::setuid(ordinary_user);

    int ends[2];
    sys::pipe(ends);
    auto free_after = [](int rounds) {
        while (rounds--) {
            for (const char* allocator : {"__get_free_pages", "kmalloc", "kmem_cache_alloc"})
                CHECK(fail_each_call_of(allocator) >= 2, "%s", allocator);
        }
        system_info info;
        sys::sysinfo(&info);
        return info.free_memory;
    };
    // The first rounds let the caches fill. Sixty more must then leave the free memory exactly as
    // it was; so many are needed for a small loss to add up to a page.
    u32 settled = free_after(3);
    CHECK_EQ(free_after(60), settled);

    // No copy of a descriptor is left over either.
    char byte;
    sys::close(ends[1]);
    sys::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    // With the last writing end closed, the read finds the end of the file. A copy left by a
    // failed fork would give -EAGAIN, and without O_NONBLOCK the read would hang.
    CHECK_EQ(sys::read(ends[0], &byte, 1), 0);
}
