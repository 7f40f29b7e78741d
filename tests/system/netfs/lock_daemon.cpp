// The lock daemon as a peer calls it: its registration, its grace period, the requests it refuses
// with no exported files, the results of the message forms that it sends back, and the reboot
// notice it takes only from the local monitor.
// @module lock_daemon
// @seconds 60

#include "support/nfs_peer.h"

#include <vector>

namespace {

using namespace nfs_test;

constexpr u32 LOCK_PROGRAM = 100021;
constexpr u32 TEST = 1, LOCK = 2, GRANTED = 5, LOCK_MSG = 7, LOCK_RES = 12, UNDEFINED = 17,
              REBOOT_NOTICE = 24;
constexpr u32 DENIED = 1, NOLOCKS = 2, GRACE = 4;
constexpr u32 GRACE_MS = 1000 * 10;
constexpr u16 UNRESERVED_PORT = 2000;
constexpr u16 RESERVED_PORT = 900;
constexpr u16 BROKEN_STREAM_PORT = 901;
constexpr u16 GOOD_STREAM_PORT = 902;
constexpr u16 RESET_STREAM_PORT = 903;
constexpr u32 TOO_LONG_RECORD = 0x10000;
constexpr be32 SENDER = be32::from_host(0x7f000003);
constexpr u16 RESULT_PORT = 4000;
constexpr int RESULT_WAIT_MS = 5000;

u16 registered_port(u32 version)
{
    peer portmapper(false, INADDR_LOOPBACK, portmap::port);
    xdr_reader in = portmapper.call(portmap::program, portmap::version, portmap::getport,
                                    mapping_of(LOCK_PROGRAM, version, IPPROTO_UDP, 0));
    return u16(in.word());
}

// Test or lock arguments: a cookie, the flags, and a lock on a 32-byte handle.
auto lock_arguments(u32 procedure, u32 reclaim = 0)
{
    return [=](xdr_writer& out) {
        u8 cookie[4] = {1, 2, 3, 4};
        out.opaque(cookie);
        if (procedure == LOCK)
            out.word(0); // block
        out.word(1);     // exclusive
        out.string("peer");
        u8 handle[NFS_FH] = {};
        out.opaque(handle);
        out.string("9@peer");
        out.word(9);
        out.word(0);
        out.word(10);
        if (procedure == LOCK) {
            out.word(reclaim);
            out.word(3);
        }
    };
}

u32 status_of(xdr_reader in)
{
    in.opaque(8);
    u32 status = in.word();
    return in.failed() ? ~0U : status;
}

// A lock manager of the sender's own, registered with the sender's portmapper.
int result_socket()
{
    int socket = int(sys::socket(AF_INET, SOCK_DGRAM, 0));
    REQUIRE(socket >= 0);
    inet_socket_address own = socket_address_of(SENDER, RESULT_PORT);
    REQUIRE_EQ(sys::bind(socket, &own, sizeof own), 0);
    peer portmapper(false, SENDER, portmap::port);
    REQUIRE_EQ(portmapper
                   .call(portmap::program, portmap::version, portmap::set,
                         mapping_of(LOCK_PROGRAM, 1, IPPROTO_UDP, RESULT_PORT))
                   .word(),
               1U);
    return socket;
}

// The next call that comes to `socket`: its procedure, cookie and status.
struct result_call {
    u32 procedure = ~0U;
    std::vector<u8> cookie;
    u32 status = ~0U;
};

result_call take_result(int socket)
{
    static u8 message[ROOM];
    poll_record waiting = {.descriptor = socket, .events = POLLIN, .returned_events = 0};
    result_call taken;
    if (sys::poll(&waiting, 1, RESULT_WAIT_MS) <= 0)
        return taken;
    long length = sys::recv(socket, message, sizeof message, 0);
    REQUIRE(length > 0);
    xdr_reader in({message, size_t(length)});
    call_header call;
    REQUIRE(read_call(in, call));
    taken.procedure = call.procedure;
    auto cookie = in.opaque(8);
    taken.cookie.assign(cookie.begin(), cookie.end());
    taken.status = in.word();
    return taken;
}

TEST_CASE(the_daemon_serves_its_program_until_its_last_user_leaves)
{
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    spawn([] { run_program({"/sbin/portmap"}); });
    spawn([] { run_program({"/sbin/portmap", "127.0.0.3"}); });
    sleep_ms(STARTUP_MS / 4);
    REQUIRE_EQ(load_module("lock_daemon"), 0);
    const long started = ticks();
    u16 port = registered_port(1);
    REQUIRE(port != 0);
    CHECK_EQ(registered_port(3), port);

    peer daemon(false, INADDR_LOOPBACK, port);
    long accept = -1;
    daemon.call(LOCK_PROGRAM, 1, 0, nothing, &accept);
    CHECK_EQ(accept, long(accept_status::success));
    CHECK_EQ(status_of(daemon.call(LOCK_PROGRAM, 1, TEST, lock_arguments(TEST))), GRACE);
    CHECK_EQ(status_of(daemon.call(LOCK_PROGRAM, 1, LOCK, lock_arguments(LOCK, 1))), NOLOCKS,
             "a reclaim is served in the grace period");
    CHECK_EQ(status_of(daemon.call(LOCK_PROGRAM, 1, GRANTED, lock_arguments(TEST))), DENIED,
             "no task waits for that grant");

    daemon.call(LOCK_PROGRAM, 2, TEST, nothing, &accept);
    CHECK_EQ(accept, long(accept_status::program_mismatch));
    daemon.call(LOCK_PROGRAM, 1, UNDEFINED, nothing, &accept);
    CHECK_EQ(accept, long(accept_status::procedure_unavailable));
    daemon.call(LOCK_PROGRAM, 3, UNDEFINED, nothing, &accept);
    CHECK_EQ(accept, long(accept_status::procedure_unavailable));
    daemon.call(
        LOCK_PROGRAM, 1, TEST,
        [](xdr_writer& out) {
            u8 cookie[9] = {};
            out.opaque(cookie);
        },
        &accept);
    CHECK_EQ(accept, long(accept_status::garbage_arguments));

    // A reboot notice is taken from a reserved port of this machine, and from no other.
    auto notice = [](xdr_writer& out) {
        out.string("127.0.0.2");
        out.word(3);
        u8 private_data[16] = {127, 0, 0, 2};
        out.fixed(private_data);
    };
    peer stranger(false, INADDR_LOOPBACK, port, true, UNRESERVED_PORT);
    stranger.call(LOCK_PROGRAM, 1, REBOOT_NOTICE, notice, &accept);
    CHECK_EQ(accept, long(accept_status::system_error));
    peer monitor(false, INADDR_LOOPBACK, port, true, RESERVED_PORT);
    monitor.call(LOCK_PROGRAM, 1, REBOOT_NOTICE, notice, &accept);
    CHECK_EQ(accept, long(accept_status::success));
    CHECK_CONTAINS(kernel_log(), "lockd: rejected NSM callback from 7f000001:2000\n");

    // A stream that sends a record too long to take is closed; the daemon serves on.
    {
        int stream = int(sys::socket(AF_INET, SOCK_STREAM, 0));
        inet_socket_address own = socket_address_of(INADDR_ANY, BROKEN_STREAM_PORT);
        REQUIRE_EQ(sys::bind(stream, &own, sizeof own), 0);
        inet_socket_address to = socket_address_of(INADDR_LOOPBACK, port);
        REQUIRE_EQ(sys::connect(stream, &to, sizeof to), 0);
        const be32 mark = to_be32(LAST_FRAGMENT | TOO_LONG_RECORD);
        CHECK_EQ(sys::send(stream, &mark, sizeof mark, 0), long(sizeof mark));
        poll_record waiting = {.descriptor = stream, .events = POLLIN, .returned_events = 0};
        CHECK(sys::poll(&waiting, 1, STARTUP_MS) > 0);
        u8 byte;
        CHECK(sys::recv(stream, &byte, 1, 0) <= 0, "the stream is closed");
        sys::close(stream);
    }
    // So is one that the peer resets in the middle of a record.
    {
        int stream = int(sys::socket(AF_INET, SOCK_STREAM, 0));
        inet_socket_address own = socket_address_of(INADDR_ANY, RESET_STREAM_PORT);
        REQUIRE_EQ(sys::bind(stream, &own, sizeof own), 0);
        inet_socket_address to = socket_address_of(INADDR_LOOPBACK, port);
        REQUIRE_EQ(sys::connect(stream, &to, sizeof to), 0);
        const be32 mark = to_be32(LAST_FRAGMENT | 40);
        CHECK_EQ(sys::send(stream, &mark, sizeof mark, 0), long(sizeof mark));
        linger_value at_once = {.on = 1, .seconds = 0};
        CHECK_EQ(sys::setsockopt(stream, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once), 0);
        sys::close(stream);
        sleep_ms(100);
    }
    peer after_break(true, INADDR_LOOPBACK, port, true, GOOD_STREAM_PORT);
    after_break.call(LOCK_PROGRAM, 1, 0, nothing, &accept);
    CHECK_EQ(accept, long(accept_status::success));

    // The grace period is over for the first request that arrives after it.
    long grace_left_ms = GRACE_MS - (ticks() - started) * 10;
    if (grace_left_ms > 0)
        sleep_ms(u32(grace_left_ms) + 100);
    CHECK_EQ(status_of(daemon.call(LOCK_PROGRAM, 1, TEST, lock_arguments(TEST))), NOLOCKS);

    // LOCK_MSG has an empty reply; its result goes to the sender's lock manager as LOCK_RES.
    int results = result_socket();
    peer sender(false, SENDER, port);
    sender.call(LOCK_PROGRAM, 1, LOCK_MSG, lock_arguments(LOCK), &accept);
    CHECK_EQ(accept, long(accept_status::success));
    result_call result = take_result(results);
    CHECK_EQ(result.procedure, LOCK_RES);
    CHECK(result.cookie == std::vector<u8>({1, 2, 3, 4}), "cookie of %zu bytes",
          result.cookie.size());
    CHECK_EQ(result.status, NOLOCKS);
    sys::close(results);

    // The daemon unregisters as it leaves, just after the last user has seen it go.
    CHECK_EQ(unload_module("lock_daemon"), 0);
    unsigned waited = 0;
    for (; waited < STARTUP_MS && (registered_port(1) || registered_port(3)); waited += 100)
        sleep_ms(100);
    CHECK(waited < STARTUP_MS, "still registered");
}

} // namespace
