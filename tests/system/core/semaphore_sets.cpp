// Semaphore sets: lists that apply whole or not at all, the queue of sleepers, and undo.
// @reject undo list error

#include "runtime/ipc.h"
#include "support/tasks.h"

namespace {

using operation_list = std::initializer_list<semaphore_operation>;

// IPC_PRIVATE gives a new set on each call, so no case meets values left by another.
int new_pair(u16 first, u16 second)
{
    int id = sys::semget(IPC_PRIVATE, 2, 0644);
    u16 values[] = {first, second};
    REQUIRE_EQ(sys::semctl(id, 0, SETALL, values), 0);
    return id;
}

formatted values_of(int set)
{
    u16 values[2];
    CHECK_EQ(sys::semctl(set, 0, GETALL, values), 0);
    return formatted("%d %d", values[0], values[1]);
}

// A child whose list has to wait, and must end with `result`.
pid_t sleeper(int set, operation_list operations, long result = 0)
{
    pid_t child = spawn([&] {
        // SA_RESTART is set so that an -EINTR from semop shows that the call is not restarted even
        // then.
        handle_signal(SIGINT, [](int) {}, SA_RESTART);
        CHECK_EQ(sys::semop(set, operations), result);
    });
    let_others_run();
    // A result of 0 means that the child is still there, so its list did wait instead of ending at
    // once.
    CHECK_EQ(sys::waitpid(child, nullptr, WNOHANG), 0);
    return child;
}

// Reaps the child if it has ended, so this can be true only once for each pid. A child whose own
// check failed is meant to show up in its status, which must be 0.
bool has_finished(pid_t child)
{
    let_others_run();
    int status;
    return sys::waitpid(child, &status, WNOHANG) == child && status == 0;
}

} // namespace

TEST_CASE(a_list_applies_whole_or_not_at_all)
{
    // Each row starts from {1, 5}, and a list sees its own earlier changes. In the first, taking 1
    // leaves 0, so the wait for zero passes and 5 + 3 gives 8. In the fourth, the first taker
    // succeeds and the second cannot, so the 1 is put back.
    const struct {
        operation_list operations;
        int result;
        const char* values;
    } rows[] = {
        {{{0, -1}, {0, 0}, {1, 3}}, 0, "0 8"},
        {{{0, 1}, {1, SEM_MAX_VALUE - 5}}, 0, "2 32767"},
        {{{0, 1}, {1, SEM_MAX_VALUE - 4}}, -ERANGE, "1 5"},
        {{{0, -1}, {0, -1, IPC_NOWAIT}, {0, 9}}, -EAGAIN, "1 5"},
        {{{0, -1}, {1, 0, IPC_NOWAIT}}, -EAGAIN, "1 5"},
        {{{0, 1}, {2, 1}}, -EFBIG, "1 5"},
        {{}, -EINVAL, "1 5"},
    };
    for (auto [operations, result, values] : rows) {
        int set = new_pair(1, 5);
        CHECK_EQ(sys::semop(set, operations), result, "towards %s", values);
        CHECK_EQ(values_of(set), values);
        // SETALL leaves the last pid at 0, and so must a list that failed. Only one that was
        // applied records its caller.
        CHECK_EQ(sys::semctl(set, 0, GETPID), result ? 0 : sys::getpid());
    }
}

TEST_CASE(limits)
{
    needs_simulator();
    constexpr ipc_key key = 1;
    CHECK_EQ(sys::semget(key, 0, IPC_CREAT), -EINVAL);
    CHECK_EQ(sys::semget(key, SEM_MAX_PER_SET + 1, IPC_CREAT), -EINVAL);
    int set = sys::semget(key, 2, IPC_CREAT | 0644);
    CHECK_EQ(sys::semget(key, 3, 0), -EINVAL);
    // Asking for 0 semaphores accepts a set of any size, while asking for 3 of a set of 2 is
    // refused.
    CHECK_EQ(sys::semget(key, 0, 0), set);

    semaphore_operation zeros[SEM_MAX_OPERATIONS + 1] = {};
    CHECK_EQ(sys::semop(set, zeros, SEM_MAX_OPERATIONS + 1), -E2BIG);
    CHECK_EQ(sys::semop(set, bad_pointer<semaphore_operation>(), 1), -EFAULT);
    // 0x10001 would pass as 1 if it were cut to 16 bits before the range check.
    for (int value : {-1, SEM_MAX_VALUE + 1, 0x10001})
        CHECK_EQ(sys::semctl(set, 0, SETVAL, value), -ERANGE);
    u16 values[] = {1, SEM_MAX_VALUE + 1};
    CHECK_EQ(sys::semctl(set, 0, SETALL, values), -ERANGE);
    for (int command : {GETVAL, SETVAL})
        CHECK_EQ(sys::semctl(set, 2, command), -EINVAL);
    // An operation with SEM_UNDO needs memory to record what it must take back, and here that
    // allocation fails.
    simulator("fail kmalloc 1");
    CHECK_EQ(sys::semop(set, {{0, 1, SEM_UNDO}}), -ENOMEM);

    // Waiting for zero is reading.
    sys::setuid(ordinary_user);
    CHECK_EQ(sys::semop(set, zeros, SEM_MAX_OPERATIONS), 0);
    CHECK_EQ(sys::semctl(set, 0, SETVAL, 1), -EACCES);
    CHECK_EQ(values_of(set), "0 0");
}

TEST_CASE(a_sleeping_list_is_applied_once)
{
    int set = new_pair(0, 5);
    pid_t child = sleeper(set, {{0, -1}, {1, 1}});
    CHECK_EQ(values_of(set), "0 5");
    // The child takes 1 of the 2 and adds 1 to the second semaphore: {2, 5} becomes {1, 6}. A list
    // applied twice would give {0, 7}.
    sys::semop(set, {{0, 2}});
    CHECK(has_finished(child));
    CHECK_EQ(values_of(set), "1 6");
    // The sleeper counts as the last to operate, not the process whose semop let it through.
    CHECK_EQ(sys::semctl(set, 1, GETPID), child);
}

TEST_CASE(takers_go_in_order_but_do_not_block_those_who_need_less)
{
    int set = new_pair(0, 1);
    pid_t greedy = sleeper(set, {{0, -2}});
    pid_t first = sleeper(set, {{0, -1}});
    pid_t second = sleeper(set, {{0, -1}, {1, -1, IPC_NOWAIT}});
    pid_t watcher = sleeper(set, {{1, 0}});
    CHECK_EQ(sys::semctl(set, 0, GETNCNT), 3);
    // The second taker's operation on this semaphore has IPC_NOWAIT, and what holds its list up is
    // the other semaphore, so it is not counted here.
    CHECK_EQ(sys::semctl(set, 1, GETNCNT), 0);
    CHECK_EQ(sys::semctl(set, 1, GETZCNT), 1);

    // One token is too little for the greedy child, who is passed over, and the first taker uses
    // it up.
    sys::semop(set, {{0, 1}});
    CHECK(has_finished(first));
    // Of the 3, the greedy child takes 2 and the second taker 1. The latter also brings the other
    // semaphore from 1 to 0, which lets the watcher go.
    sys::semctl(set, 0, SETVAL, 3);
    CHECK(has_finished(greedy) && has_finished(second) && has_finished(watcher));
    CHECK_EQ(values_of(set), "0 0");
}

TEST_CASE(what_one_sleeper_gives_serves_an_earlier_one)
{
    int set = new_pair(0, 1);
    pid_t taker = sleeper(set, {{0, -1}});
    pid_t giver = sleeper(set, {{1, 0}, {0, 1}});
    // The second semaphore drops to 0 and frees the giver, whose token then suits the taker. The
    // taker stands earlier in the queue, so a single pass from front to back would leave it
    // asleep.
    sys::semop(set, {{1, -1}});
    CHECK(has_finished(giver) && has_finished(taker));
}

TEST_CASE(a_sleeper_who_was_woken_in_vain_loses_nobody_a_turn)
{
    int set = new_pair(0, 1);
    pid_t taker = sleeper(set, {{0, -1}});
    pid_t giver = sleeper(set, {{1, 0}, {0, 1}});

    // The taker is woken, and holds up the giver, but finds its token gone.
    set_policy(SCHED_FIFO, 1);
    // At real-time priority the parent runs both calls before the woken taker gets a turn.
    sys::semop(set, {{0, 1}});
    sys::semop(set, {{0, -1}, {1, -1}});
    CHECK(has_finished(giver));
    CHECK(has_finished(taker));
}

TEST_CASE(errors_signals_and_removal_end_a_wait)
{
    int set = new_pair(0, SEM_MAX_VALUE);
    pid_t interrupted = sleeper(set, {{0, -1}}, -EINTR);
    // This list can only fail once its first operation is possible, as the second would then take
    // the semaphore past its maximum.
    pid_t overflowing = sleeper(set, {{0, -1}, {1, 1}}, -ERANGE);
    pid_t woken = sleeper(set, {{0, -1, SEM_UNDO}}, -EIDRM);
    pid_t sleeping = sleeper(set, {{1, 0}}, -EIDRM);
    sys::kill(interrupted, SIGINT);
    CHECK(has_finished(interrupted));

    set_policy(SCHED_FIFO, 1);
    // The set is removed before any sleeper runs. The overflowing list must still report -ERANGE,
    // decided by the token, while the woken one finds the set gone although its token had come.
    sys::semop(set, {{0, 1}});
    CHECK_EQ(sys::semctl(set, 0, IPC_RMID), 0);
    CHECK(has_finished(overflowing) && has_finished(woken) && has_finished(sleeping));
}

TEST_CASE(exit_undoes)
{
    // The child takes 2 from the first of {3, 3} and gives 1 to the second. Then this happens.
    constexpr struct {
        // A nested child's exit must not undo what its parent did. A list that fails must leave no
        // undo behind either, or the first value would end at 4. SETVAL forgets the undo of one
        // semaphore and SETALL that of both. In the last row the values are 32767 and 0 at exit,
        // and undoing by +2 and -1 stops at the limits.
        void (*meanwhile)(int set);
        const char* values;
    } rows[] = {
        {[](int) {}, "3 3"},
        {[](int) { in_child([] {}); }, "3 3"},
        {[](int set) { sys::semop(set, {{0, -1, SEM_UNDO}, {1, 0, IPC_NOWAIT}}); }, "3 3"},
        {[](int set) { sys::semctl(set, 0, SETVAL, 1); }, "1 3"},
        {[](int set) { sys::semctl(set, 0, SETALL, "\7\0\7"); }, "7 7"},
        {[](int set) { sys::semop(set, {{0, SEM_MAX_VALUE - 1}, {1, -4}}); }, "32767 0"},
    };
    for (auto [meanwhile, values] : rows) {
        int set = new_pair(3, 3);
        in_child([&] {
            CHECK_EQ(sys::semop(set, {{0, -2, SEM_UNDO}, {1, 1, SEM_UNDO}}), 0);
            meanwhile(set);
        });
        CHECK_EQ(values_of(set), values);
    }
}

TEST_CASE(a_killed_holder_passes_its_token_on_and_owes_nothing_to_a_removed_set)
{
    int set = new_pair(1, 0), removed = new_pair(1, 1);
    pid_t holder = spawn([&] {
        // The holder owes a token to each set, and one of the two is gone by the time it is
        // killed.
        for (int each : {set, removed})
            sys::semop(each, {{0, -1, SEM_UNDO}});
        sleep_for_ever();
    });
    let_others_run();
    pid_t next = sleeper(set, {{0, -1}});
    sys::semctl(removed, 0, IPC_RMID);
    // Created after the removal, this set must not receive the token owed to the removed one, even
    // if it reuses its place.
    int successor = new_pair(0, 0);
    kill_and_reap(holder);
    CHECK(has_finished(next));
    CHECK_EQ(values_of(successor), "0 0");
}
