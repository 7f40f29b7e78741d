// POSIX locks on NFS files: the lock client carries them to the test server's lock manager after
// the file's pending writes, the server's GRANTED lets a waiter go on, a signal cancels a wait, a
// lock that cannot be kept here is given back, and after the server restarts its locks are taken
// back, each time it restarts; a restart whose reclaim cannot start holds nobody up. No lock is
// taken without the status monitor, and a mount without the lock manager keeps its locks here.
// @helper nfs_server
// @module lo_capture
// @capture locks.pcap
// @after $TOP/tools/check-capture locks.pcap any 'stat.procedure_v1 == 2' 12 'nlm.procedure_v1 == 5' 2 'nlm.procedure_v1 == 2 && rpc.msgtyp == 0' 19 'nlm.procedure_v1 == 3' 2
// @seconds 400

#include "abi/signal.h"
#include "runtime/text.h"
#include "support/nfs_locking.h"
#include "support/simulator.h"

#include <string>

namespace {

using namespace nfs_test;
using namespace nfs_locking;

constexpr u16 UNRESERVED_PORT = 2000;
constexpr int MOST_ALLOCATIONS = 60;
constexpr u32 IDLE_SECONDS = 190; // longer than a host is kept unused

void interrupted(int) {}

TEST_CASE_IN_INIT(set_up)
{
    REQUIRE_EQ(load_module("lo_capture"), 0);
    start_services(true);
    REQUIRE(log_shows(0, "nlm ready\n"));
    sys::mkdir(MOUNT_POINT, 0755);
    REQUIRE_EQ(run_shell(formatted("mount -t nfs -o soft srv:/export %s", MOUNT_POINT)), 0);
}

// No lock is taken at a server that the status monitor does not watch.
TEST_CASE_IN_INIT(locks_need_the_status_monitor)
{
    clear_kernel_log();
    const size_t start = log_size();
    int file = opened_file();
    CHECK_EQ(set_lock(file, F_SETLK, F_WRLCK, 0, 1), -ENOLCK);
    CHECK_CONTAINS(kernel_log(), "lockd: failed to monitor 127.0.0.2\n");
    CHECK_EQ(occurrences(log_after(start), "nlm "), 0U);
    sys::close(file);

    start_status_monitor();
}

// Status 1 refuses, status 3 waits for GRANTED, and the holder's exit gives its lock back.
TEST_CASE(locks_are_tested_taken_waited_for_and_released_at_the_server)
{
    const size_t start = log_size();
    int file = opened_file();
    const pid_t holder = sys::getpid();
    // What was written goes to the server before the lock does.
    CHECK_EQ(sys::write(file, "data", 4), 4);
    CHECK_EQ(set_lock(file, F_SETLK, F_WRLCK, 0, 10), 0);
    CHECK(log_shows(start, "nlm LOCK v1 udp"), "%s", log_after(start).data());
    std::string_view first = log_after(start);
    CHECK(first.find(" write fh=") < first.find("nlm LOCK"), "%s", first.data());
    CHECK_CONTAINS(first, "caller=(none) " + owner_of(holder) + "range=0+10 excl=1 block=0");
    CHECK(number_after(first, "nlm LOCK v1 udp port=") < 1024, "from a reserved port");

    CHECK_EQ(in_child([] {
                 int own = opened_file();
                 CHECK_EQ(set_lock(own, F_SETLK, F_WRLCK, 5, 10), -EAGAIN);
                 lock_record tested = range(F_RDLCK, 5, 10);
                 CHECK_EQ(sys::fcntl(own, F_GETLK, &tested), 0);
                 CHECK_EQ(tested.type, F_WRLCK);
                 CHECK_EQ(tested.start, 0);
                 CHECK_EQ(tested.length, 10);
                 CHECK_EQ(tested.pid, sys::getppid());
                 lock_record free_range = range(F_WRLCK, 20, 5);
                 CHECK_EQ(sys::fcntl(own, F_GETLK, &free_range), 0);
                 CHECK_EQ(free_range.type, F_UNLCK);
             }),
             0);

    // A waiter is told by GRANTED, and asks again.
    size_t before_wait = log_size();
    pid_t waiter = spawn([] {
        int own = opened_file();
        CHECK_EQ(set_lock(own, F_SETLKW, F_WRLCK, 5, 10), 0);
    });
    CHECK(log_shows(before_wait, "block=1 reclaim=0 -> 3\n"));
    CHECK_EQ(set_lock(file, F_SETLK, F_UNLCK, 0, 10), 0);
    CHECK_EQ(wait_for(waiter), 0);
    std::string_view waited = log_after(before_wait);
    CHECK_CONTAINS(waited, formatted("nlm GRANTED to port=%u svid=%d range=5+10 -> 0\n",
                                     daemon_port(), waiter));
    CHECK_EQ(occurrences(waited, owner_of(waiter) + "range=5+10 excl=1 block=1 reclaim=0 -> 0"),
             1U);
    CHECK_CONTAINS(waited, "nlm UNLOCK v1 udp");
    CHECK(log_shows(before_wait, "nlm UNLOCK", 2), "the waiter's exit gave its lock back");

    // A signal ends a wait with CANCEL.
    CHECK_EQ(set_lock(file, F_SETLK, F_WRLCK, 0, 10), 0);
    size_t before_cancel = log_size();
    pid_t cancelled = spawn([] {
        handle_signal(SIGALRM, interrupted);
        int own = opened_file();
        CHECK_EQ(set_lock(own, F_SETLKW, F_RDLCK, 0, 1), -EINTR);
    });
    CHECK(log_shows(before_cancel, "block=1 reclaim=0 -> 3\n"));
    sys::kill(cancelled, SIGALRM);
    CHECK_EQ(wait_for(cancelled), 0);
    CHECK(log_shows(before_cancel, "nlm CANCEL v1 udp"), "%s", log_after(before_cancel).data());
    CHECK_CONTAINS(log_after(before_cancel), owner_of(cancelled) + "range=0+1 excl=0 block=1");

    // F_SETLKW gives a lock back as F_SETLK does.
    size_t before_unlock = log_size();
    CHECK_EQ(set_lock(file, F_SETLKW, F_UNLCK, 0, 10), 0);
    CHECK(log_shows(before_unlock, "nlm UNLOCK v1 udp"), "%s", log_after(before_unlock).data());
    CHECK_EQ(occurrences(log_after(before_unlock), "nlm LOCK"), 0U);
    CHECK_EQ(set_lock(file, F_SETLK, F_UNLCK, 0, 0), 0);
    sys::close(file);
}

// A server that holds our locks is remembered however long it stays idle: its next restart brings
// them back, and the unlock reaches it.
TEST_CASE(a_server_that_holds_locks_is_kept_while_idle)
{
    const size_t start = log_size();
    pid_t holder = spawn([] {
        int file = opened_file();
        CHECK_EQ(set_lock(file, F_SETLK, F_WRLCK, 200, 1), 0);
        sleep_ms(IDLE_SECONDS * 1000);
    });
    REQUIRE(log_shows(start, "range=200+1 excl=1 block=0 reclaim=0 -> 0"));
    CHECK_EQ(send_reboot_notice(RESERVED_PORT, 3), long(accept_status::success));
    CHECK(log_shows(start, "range=200+1 excl=1 block=0 reclaim=1 -> 0"));

    sleep_ms((IDLE_SECONDS - 10) * 1000);
    // A lookup now collects the hosts that are no longer needed.
    CHECK_EQ(in_child([] {
                 lock_record tested = range(F_WRLCK, 300, 1);
                 CHECK_EQ(sys::fcntl(opened_file(), F_GETLK, &tested), 0);
             }),
             0);
    CHECK_EQ(send_reboot_notice(RESERVED_PORT, 5), long(accept_status::success));
    CHECK(log_shows(start, "range=200+1 excl=1 block=0 reclaim=1 -> 0", 2),
          "reclaimed after the idle time: %s", log_after(start).data());
    CHECK_EQ(wait_for(holder), 0);
    CHECK(log_shows(start, owner_of(holder) + "range=200+1 excl=0 block=0 reclaim=0 -> 0"));
}

// Each reboot notice of the monitor brings every granted lock back with the reclaim flag, under
// its owner's name; the notice is taken only from a reserved port of this machine.
TEST_CASE(locks_are_reclaimed_each_time_the_server_restarts)
{
    pid_t owner = spawn([] {
        int file = opened_file();
        CHECK_EQ(set_lock(file, F_SETLK, F_WRLCK, 100, 10), 0);
        sleep_ms(60000);
    });
    const size_t start = log_size();
    REQUIRE(log_shows(start, "range=100+10 excl=1 block=0 reclaim=0 -> 0"));

    CHECK_EQ(send_reboot_notice(UNRESERVED_PORT, 7), long(accept_status::system_error));
    CHECK_EQ(send_reboot_notice(RESERVED_PORT, 7), long(accept_status::success));
    CHECK(log_shows(start, "reclaim=1 -> 0"), "%s", log_after(start).data());
    CHECK_CONTAINS(log_after(start), owner_of(owner) + "range=100+10 excl=1 block=0 reclaim=1");
    CHECK_EQ(send_reboot_notice(RESERVED_PORT, 9), long(accept_status::success));
    CHECK(log_shows(start, "reclaim=1 -> 0", 2), "a second restart: %s", log_after(start).data());

    sys::kill(owner, SIGKILL);
    wait_for(owner);
    CHECK(log_shows(start, owner_of(owner) + "range=100+10 excl=0 block=0 reclaim=0 -> 0"),
          "the unlock after the reclaims: %s", log_after(start).data());
    CHECK_EQ(occurrences(log_after(start), "nlm UNLOCK"), 1U);
}

// A restart notice whose reclaimer cannot be started holds no later call to that server up.
TEST_CASE(a_reclaimer_that_cannot_start_holds_nobody_up)
{
    needs_simulator();
    int file = opened_file();
    CHECK_EQ(set_lock(file, F_SETLK, F_WRLCK, 600, 1), 0);
    clear_kernel_log();
    simulator("fail claim_task_slot 1");
    CHECK_EQ(send_reboot_notice(RESERVED_PORT, 21), long(accept_status::success));
    const long failed = simulator("get failed");
    simulator("fail off");
    REQUIRE_EQ(failed, 1L, "the reclaimer was started");
    CHECK_CONTAINS(kernel_log(), "lockd: cannot start the reclaimer for 127.0.0.2 (errno 11)\n");

    lock_record tested = range(F_WRLCK, 700, 1);
    CHECK_EQ(sys::fcntl(file, F_GETLK, &tested), 0);
    CHECK_EQ(tested.type, F_UNLCK);
    CHECK_EQ(set_lock(file, F_SETLK, F_UNLCK, 600, 1), 0);
    sys::close(file);
}

// A lock that the server granted but that cannot be recorded here is given back to the server.
TEST_CASE(a_granted_lock_that_cannot_be_kept_here_is_given_back)
{
    needs_simulator();
    int file = opened_file();
    bool given_back = false;
    for (int nth = 1; nth <= MOST_ALLOCATIONS && !given_back; ++nth) {
        const size_t start = log_size();
        simulator(formatted("fail kmalloc %d", nth));
        const long result = set_lock(file, F_SETLK, F_WRLCK, 500, 1);
        const long failed = simulator("get failed");
        simulator("fail off");
        if (result == 0)
            CHECK_EQ(set_lock(file, F_SETLK, F_UNLCK, 500, 1), 0);
        if (!failed)
            break;
        std::string_view calls = log_after(start);
        if (result != -ENOLCK ||
            calls.find("range=500+1 excl=1 block=0 reclaim=0 -> 0") == calls.npos)
            continue;
        given_back = true;
        CHECK_CONTAINS(calls,
                       owner_of(sys::getpid()) + "range=500+1 excl=0 block=0 reclaim=0 -> 0");
    }
    CHECK(given_back, "no allocation of the local record failed");
    sys::close(file);
}

// Without the lock manager a test sees only the locks of this machine, and not itself.
TEST_CASE(a_mount_without_the_lock_manager_keeps_its_locks_here)
{
    REQUIRE_EQ(sys::umount(MOUNT_POINT), 0);
    REQUIRE_EQ(run_shell(formatted("mount -t nfs -o soft,nolock srv:/export %s", MOUNT_POINT)), 0);
    const size_t start = log_size();
    int file = opened_file();
    CHECK_EQ(set_lock(file, F_SETLK, F_WRLCK, 0, 10), 0);
    const pid_t holder = sys::getpid();
    CHECK_EQ(in_child([holder] {
                 int own = opened_file();
                 lock_record tested = range(F_RDLCK, 5, 10);
                 CHECK_EQ(sys::fcntl(own, F_GETLK, &tested), 0);
                 CHECK_EQ(tested.type, F_WRLCK);
                 CHECK_EQ(tested.pid, holder);
                 lock_record free_range = range(F_WRLCK, 20, 5);
                 CHECK_EQ(sys::fcntl(own, F_GETLK, &free_range), 0);
                 CHECK_EQ(free_range.type, F_UNLCK, "not the request itself");
                 CHECK_EQ(set_lock(own, F_SETLK, F_WRLCK, 5, 1), -EAGAIN);
             }),
             0);
    sys::close(file);
    CHECK_EQ(occurrences(log_after(start), "nlm "), 0U);

    // The last mount with the lock manager is gone: so are the daemon and its registration.
    for (int waited = 0; waited < LOG_WAIT_MS && daemon_port(); waited += 100)
        sleep_ms(100);
    CHECK_EQ(daemon_port(), 0U);
    CHECK_EQ(sys::umount(MOUNT_POINT), 0);
}

} // namespace
