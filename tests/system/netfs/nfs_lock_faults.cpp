// The lock client against a lock manager that answers wrongly or late, as the test server's rules
// make it: no lock stays at the server after its process died, whether its unlock met the grace
// period, its blocking request was killed before the answer came, or its unlock overtook a
// reclaim; a reboot notice cut short is refused; a second notice during a reclaim is told of on
// a whole line; the traces name the procedures.
// @helper nfs_server
// @module lo_capture
// @capture faults.pcap
// @after $TOP/tools/check-capture faults.pcap any
// @seconds 200

#include "abi/signal.h"
#include "runtime/text.h"
#include "support/nfs_locking.h"

namespace {

using namespace nfs_locking;

constexpr long GRACE_RETRY_TICKS = 1500;
constexpr long POLL_TICKS = 5; // how late log_shows may see a line
constexpr const char* NLM_DEBUG = "/proc/sys/sunrpc/nlm_debug";
constexpr const char* SERVICE_AND_CLIENT_TRACES = "3";
constexpr int HOLD_MS = 60000;

// A child that takes a write lock on `start`+`length` and holds it; it is taken once this returns.
pid_t holder_of(s32 start, s32 length)
{
    const size_t before = log_size();
    pid_t holder = spawn([start, length] {
        int file = opened_file();
        CHECK_EQ(set_lock(file, F_SETLK, F_WRLCK, start, length), 0);
        sleep_ms(HOLD_MS);
    });
    REQUIRE(log_shows(before, owner_of(holder) + std::string(formatted("range=%d+%d excl=1 block=0 "
                                                                       "reclaim=0 -> 0",
                                                                       start, length))));
    return holder;
}

// The lock is free at the server: another owner gets it, and gives it back.
bool free_at_server(s32 start, s32 length)
{
    int file = opened_file();
    const bool taken = set_lock(file, F_SETLK, F_WRLCK, start, length) == 0;
    if (taken)
        CHECK_EQ(set_lock(file, F_SETLK, F_UNLCK, start, length), 0);
    sys::close(file);
    return taken;
}

TEST_CASE_IN_INIT(set_up)
{
    REQUIRE_EQ(load_module("lo_capture"), 0);
    start_services(true);
    REQUIRE(log_shows(0, "nlm ready\n"));
    start_status_monitor();
    sys::mkdir(MOUNT_POINT, 0755);
    REQUIRE_EQ(run_shell(formatted("mount -t nfs -o soft srv:/export %s", MOUNT_POINT)), 0);
}

// The unlock of an exiting process, refused for the server's grace period, goes again 15 s later,
// as a synchronous one does.
TEST_CASE(an_exiting_unlock_refused_for_the_grace_period_is_sent_again)
{
    const pid_t holder = holder_of(0, 10);
    const size_t start = log_size();
    fault("nlm unlock status 4");
    const std::string unlock = owner_of(holder) + "range=0+10 excl=0 block=0 reclaim=0 -> ";
    sys::kill(holder, SIGKILL);
    wait_for(holder);
    REQUIRE(log_shows(start, unlock + "4 [status 4]\n"), "%s", log_after(start).data());
    const long refused = ticks();
    CHECK(log_shows(start, unlock + "0\n"), "sent again: %s", log_after(start).data());
    CHECK(ticks() - refused >= GRACE_RETRY_TICKS - POLL_TICKS, "after %ld ticks",
          ticks() - refused);
    CHECK(free_at_server(0, 10));
}

// A blocking LOCK whose task is killed before the answer comes is cancelled: the server, which
// queued it, offers the range to nobody once it is free.
TEST_CASE(a_blocking_lock_killed_in_its_call_is_cancelled)
{
    int file = opened_file();
    REQUIRE_EQ(set_lock(file, F_SETLK, F_WRLCK, 20, 10), 0);
    const size_t start = log_size();
    fault("nlm lock drop always");
    pid_t waiter = spawn([] {
        int own = opened_file();
        set_lock(own, F_SETLKW, F_WRLCK, 20, 10);
        CHECK(false, "the lock was not waited for");
    });
    REQUIRE(log_shows(start, owner_of(waiter) + "range=20+10 excl=1 block=1 reclaim=0 -> 3 [drop]"),
            "%s", log_after(start).data());
    sys::kill(waiter, SIGKILL);
    wait_for(waiter);
    fault("nlm clear");
    CHECK(log_shows(start, "nlm CANCEL v1 udp"), "%s", log_after(start).data());
    CHECK_CONTAINS(log_after(start),
                   owner_of(waiter) + "range=20+10 excl=1 block=1 reclaim=0 -> 0");

    const size_t before_unlock = log_size();
    CHECK_EQ(set_lock(file, F_SETLK, F_UNLCK, 20, 10), 0);
    CHECK(log_shows(before_unlock, "nlm UNLOCK"));
    CHECK_EQ(occurrences(log_after(start), "nlm GRANTED"), 0U, "%s", log_after(start).data());
    sys::close(file);
}

// An exiting owner's unlock does not wait for the reclaim of its lock and may reach the server
// first; the reclaim, sent again, takes the lock once more, and that lock is given back.
TEST_CASE(a_reclaim_whose_lock_has_gone_here_is_given_back)
{
    const pid_t holder = holder_of(40, 10);
    const size_t start = log_size();
    fault("nlm lock drop");
    CHECK_EQ(send_reboot_notice(RESERVED_PORT, 3), long(accept_status::success));
    const std::string reclaim = owner_of(holder) + "range=40+10 excl=1 block=0 reclaim=1 -> 0";
    REQUIRE(log_shows(start, reclaim + " [drop]\n"), "%s", log_after(start).data());
    sys::kill(holder, SIGKILL);
    wait_for(holder);

    const std::string unlock = owner_of(holder) + "range=40+10 excl=0 block=0 reclaim=0 -> 0\n";
    CHECK(log_shows(start, unlock, 2), "given back: %s", log_after(start).data());
    std::string_view calls = log_after(start);
    const size_t taken_again = calls.find(reclaim + "\n");
    CHECK(calls.find(unlock) < taken_again, "the owner's unlock first: %s", calls.data());
    CHECK(calls.rfind(unlock) > taken_again, "%s", calls.data());
    CHECK(free_at_server(40, 10));
}

// The private data of a reboot notice is 16 bytes: a notice that ends sooner is garbage, and
// starts no reclaim.
TEST_CASE(a_reboot_notice_with_its_private_data_cut_short_is_refused)
{
    const pid_t holder = holder_of(60, 10);
    const size_t start = log_size();
    for (size_t size : {size_t{4}, size_t{12}})
        CHECK_EQ(send_reboot_notice(RESERVED_PORT, 5, size), long(accept_status::garbage_arguments),
                 "%zu bytes", size);
    CHECK_EQ(occurrences(log_after(start), "reclaim=1"), 0U);
    CHECK_EQ(send_reboot_notice(RESERVED_PORT, 5), long(accept_status::success));
    CHECK(log_shows(start, owner_of(holder) + "range=60+10 excl=1 block=0 reclaim=1 -> 0"));
    sys::kill(holder, SIGKILL);
    wait_for(holder);
}

// A connection from an unprivileged port is refused, with a line of its own in the log.
TEST_CASE(a_connection_from_an_unprivileged_port_is_refused_with_a_whole_line)
{
    peer portmapper(false, INADDR_LOOPBACK, portmap::port);
    const u16 port = u16(portmapper
                             .call(portmap::program, portmap::version, portmap::getport,
                                   mapping_of(LOCK_PROGRAM, 1, IPPROTO_TCP, 0))
                             .word());
    REQUIRE(port != 0);
    clear_kernel_log();
    descriptor caller{sys::socket(AF_INET, SOCK_STREAM, 0)};
    const inet_socket_address daemon = socket_address_of(INADDR_LOOPBACK, port);
    REQUIRE_EQ(sys::connect(caller, &daemon, sizeof daemon), 0);
    inet_socket_address own = {};
    int length = sizeof own;
    REQUIRE_EQ(sys::getsockname(caller, &own, &length), 0);
    char byte;
    CHECK_EQ(sys::recv(caller, &byte, 1, 0), 0L, "closed by the daemon");
    CHECK_CONTAINS(kernel_log(), formatted("lockd: connect from unprivileged port: 127.0.0.1:%u\n",
                                           own.port.host()));
}

// A second reboot notice of another state while the first one's reclaim runs is told of on a
// line of its own; the reclaim goes on, and the lock is given back as its owner dies.
TEST_CASE(interfering_reboot_notices_are_told_of_on_a_whole_line)
{
    const pid_t holder = holder_of(100, 10);
    const size_t start = log_size();
    fault("nlm lock drop");
    clear_kernel_log();
    CHECK_EQ(send_reboot_notice(RESERVED_PORT, 9), long(accept_status::success));
    const std::string reclaim = owner_of(holder) + "range=100+10 excl=1 block=0 reclaim=1 -> 0";
    REQUIRE(log_shows(start, reclaim + " [drop]\n"), "%.*s", int(log_after(start).size()),
            log_after(start).data());
    CHECK_EQ(send_reboot_notice(RESERVED_PORT, 10), long(accept_status::success));
    CHECK(log_shows(start, reclaim + "\n"), "%.*s", int(log_after(start).size()),
          log_after(start).data());
    CHECK_CONTAINS(kernel_log(), "<4>lockd: Uh-oh! Interfering reclaims for host 127.0.0.2\n");
    sys::kill(holder, SIGKILL);
    wait_for(holder);
    CHECK(free_at_server(100, 10));
}

// The traces name each procedure that the client calls and the daemon serves, by the client's
// table, which ends before the reboot notice.
TEST_CASE(the_traces_name_the_procedures)
{
    REQUIRE_EQ(write_file(NLM_DEBUG, SERVICE_AND_CLIENT_TRACES), 0);
    clear_kernel_log();
    int file = opened_file();
    lock_record tested = range(F_WRLCK, 80, 1);
    CHECK_EQ(sys::fcntl(file, F_GETLK, &tested), 0);
    CHECK_EQ(set_lock(file, F_SETLK, F_WRLCK, 80, 1), 0);
    CHECK_EQ(set_lock(file, F_SETLK, F_UNLCK, 80, 1), 0);
    CHECK_EQ(send_reboot_notice(RESERVED_PORT, 7), long(accept_status::success));
    REQUIRE_EQ(write_file(NLM_DEBUG, "0"), 0);
    std::string_view log = kernel_log();
    for (const char* name : {"nlm_test", "nlm_lock", "nlm_unlock"})
        CHECK_CONTAINS(log, formatted("lockd: call %s to 127.0.0.2\n", name));
    CHECK_CONTAINS(log, formatted("lockd: served unknown from 7f000001:%u\n", RESERVED_PORT));
    sys::close(file);
}

} // namespace
