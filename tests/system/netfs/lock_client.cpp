// The lock client against a lock server in this program: what TEST, LOCK and UNLOCK carry, how
// their answers become results, and the retry through the server's grace period. The status
// monitor of the root image watches the server first.
// @module lo_capture lock_client
// @capture lock.pcap
// @after $TOP/tools/check-capture lock.pcap any 'nlm && rpc.msgtyp == 0' 8 'nlm && rpc.msgtyp == 1' 8 'stat.procedure_v1 == 2' 2
// @seconds 150

#include "support/nfs_peer.h"

namespace {

using namespace nfs_test;

constexpr u32 LOCK_PROGRAM = 100021;
constexpr u32 LOCK_VERSION = 1;
constexpr u16 LOCK_PORT = 4045;
constexpr u32 TEST = 1, LOCK = 2, UNLOCK = 4;
constexpr u32 GRANTED = 0, DENIED = 1, BLOCKED = 3, GRACE = 4;
constexpr u32 MONITOR_PROGRAM = 100024;
constexpr u32 MONITOR_VERSION = 1;
constexpr int SERVE_WAIT_MS = 30000;
constexpr u32 HOLDER_SVID = 7;
constexpr u32 TICK_MS = 10;
// 1500 ticks of 10 ms are 15 seconds, the least time between the answer GRACE and the next
// attempt.
constexpr u32 GRACE_RETRY_MS = 1500 * TICK_MS;
// 3000 ticks are 30 seconds, the least time a blocked request waits for a grant before it is sent
// again.
constexpr u32 GRANT_WAIT_MS = 3000 * TICK_MS;
// The server below knows the request that is to be blocked by this offset alone, so no other lock
// may start there.
constexpr u32 WAITED_OFFSET = 40;

// Asks the portmapper at `address` every 100 ms for the UDP port of the program. Port 0 is its
// answer for a program that is not registered. After STARTUP_MS without a port the test ends.
void wait_until_answered(be32 address, u32 program, u32 version)
{
    for (unsigned waited = 0; waited < STARTUP_MS; waited += 100) {
        peer portmapper(false, address, portmap::port);
        xdr_reader in = portmapper.call(portmap::program, portmap::version, portmap::getport,
                                        mapping_of(program, version, IPPROTO_UDP, 0));
        if (in.word() != 0)
            return;
        sleep_ms(100);
    }
    REQUIRE(false, "program %u is not registered", program);
}

// Binds the socket before it registers the port, so that a client that learns the port finds it
// open. The portmapper at SERVER_ADDRESS must be running already; it answers 1 when it has taken
// the entry.
int lock_server_socket()
{
    int socket = int(sys::socket(AF_INET, SOCK_DGRAM, 0));
    REQUIRE(socket >= 0);
    inet_socket_address own = socket_address_of(SERVER_ADDRESS, LOCK_PORT);
    REQUIRE_EQ(sys::bind(socket, &own, sizeof own), 0);
    peer portmapper(false, SERVER_ADDRESS, portmap::port);
    xdr_reader in = portmapper.call(portmap::program, portmap::version, portmap::set,
                                    mapping_of(LOCK_PROGRAM, LOCK_VERSION, IPPROTO_UDP, LOCK_PORT));
    REQUIRE_EQ(in.word(), 1U);
    return socket;
}

// What a request said.
struct request {
    u32 procedure = 0;
    // A copy, like the strings below: the buffer that a request is read from is used again for the
    // next one, while the requests are kept to the end.
    std::vector<u8> cookie;
    u32 block = 0, exclusive = 0, reclaim = 0;
    std::string caller, owner;
    u32 svid = 0, offset = 0, length = 0;
    size_t handle_size = 0;
    u8 handle_byte = 0;
};

// The data carries no field names, so the reads must follow the order on the wire exactly. Only
// LOCK has `block`, `reclaim` and the state, and UNLOCK has no `exclusive`; reading one of them
// for the wrong procedure would shift all that follows. Fields a procedure lacks keep their 0.
request read_request(const call_header& call, xdr_reader& in)
{
    request seen;
    seen.procedure = call.procedure;
    auto cookie = in.opaque(8);
    seen.cookie.assign(cookie.begin(), cookie.end());
    if (call.procedure == LOCK)
        seen.block = in.word();
    if (call.procedure != UNLOCK)
        seen.exclusive = in.word();
    seen.caller = std::string(in.string(1024));
    auto handle = in.opaque(64);
    seen.handle_size = handle.size();
    seen.handle_byte = handle.empty() ? 0 : handle[0];
    seen.owner = std::string(in.string(1024));
    seen.svid = in.word();
    seen.offset = in.word();
    seen.length = in.word();
    if (call.procedure == LOCK) {
        seen.reclaim = in.word();
        in.word(); // state
    }
    // One check after the last read covers all the reads before it.
    CHECK(!in.failed(), "procedure %u", call.procedure);
    return seen;
}

TEST_CASE(locks_are_tested_taken_and_released_at_the_server)
{
    REQUIRE_EQ(load_module("lo_capture"), 0);
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    spawn([] { run_program({"/sbin/portmap"}); });
    spawn([] { run_program({"/sbin/portmap", "127.0.0.2"}); });
    sleep_ms(STARTUP_MS / 4);
    spawn([] { run_program({"/sbin/statd"}); });
    // The monitor has to be registered before the client module is loaded, since the client has
    // the server watched before it locks.
    wait_until_answered(INADDR_LOOPBACK, MONITOR_PROGRAM, MONITOR_VERSION);
    int socket = lock_server_socket();

    clear_kernel_log();
    // Loaded in another process, because the requests arrive while the module loads and this
    // process has to answer them.
    pid_t loader = spawn([] { CHECK_EQ(load_module("lock_client"), 0); });

    std::vector<request> seen;
    // Counts the LOCK calls other than those at WAITED_OFFSET, including the one answered with
    // GRACE, which is not kept in `seen`.
    u32 lock_calls = 0;
    u32 grace_answered_at = 0;
    u32 retried_after_ms = 0;
    u32 blocked_at = 0;
    u32 asked_again_after_ms = 0;
    static u8 message[ROOM];
    static u8 reply[ROOM];
    // Seven kept requests, from eight calls. The checks below go by position: 2 is the lock that
    // was granted, 4 the unlock, 5 and 6 the blocked lock and its repetition.
    while (seen.size() < 7) {
        std::optional<incoming_call> came = receive_call(socket, SERVE_WAIT_MS, message);
        REQUIRE(came, "%zu requests came", seen.size());
        const call_header& call = came->call;
        xdr_reader& in = came->in;
        const inet_socket_address& from = came->from;
        CHECK_EQ(call.program, LOCK_PROGRAM);
        CHECK_EQ(call.version, LOCK_VERSION);
        request asked = read_request(call, in);

        xdr_writer out(reply);
        write_accepted(out, call.xid, accept_status::success);
        // The answer returns the cookie of its request.
        out.opaque(asked.cookie);
        if (asked.procedure == TEST) {
            bool conflict = asked.offset == 100;
            out.word(conflict ? DENIED : GRANTED);
            // Only a denied test describes the lock in the way: exclusive, its holder, and 10
            // bytes from offset 100. The client must report just that, as type 1, pid 7 and range
            // 100-109.
            if (conflict) {
                out.word(1);
                out.word(HOLDER_SVID);
                out.string("7@peer");
                out.word(100);
                out.word(10);
            }
            seen.push_back(asked);
        } else if (asked.procedure == LOCK && asked.offset == WAITED_OFFSET) {
            // Blocked: with no GRANTED call the client asks again once its wait runs out.
            if (!blocked_at) {
                blocked_at = u32(ticks());
                out.word(BLOCKED);
            } else {
                // Unsigned subtraction gives the right distance even if the tick count wraps in
                // between.
                asked_again_after_ms = (u32(ticks()) - blocked_at) * TICK_MS;
                out.word(GRANTED);
            }
            seen.push_back(asked);
        } else if (asked.procedure == LOCK) {
            ++lock_calls;
            if (lock_calls == 1) {
                out.word(GRACE); // asked again after the grace retry
                grace_answered_at = u32(ticks());
            } else {
                // Only the second call is the retry; a later LOCK is a new request and must not
                // change the measured time.
                if (lock_calls == 2)
                    retried_after_ms = (u32(ticks()) - grace_answered_at) * TICK_MS;
                // The lock from offset 0 succeeds. Any other is denied, which the client reports
                // as -11, that is -EAGAIN.
                out.word(asked.offset == 0 ? GRANTED : DENIED);
                seen.push_back(asked);
            }
        } else {
            out.word(GRANTED);
            seen.push_back(asked);
        }
        sys::sendto(socket, out.written().data(), out.written().size(), 0, &from, sizeof from);
    }
    // Once the loader has ended, the module has logged all its results, so the log can be read
    // below.
    CHECK_EQ(wait_for(loader), 0);
    sys::close(socket);

    const request& lock = seen[2];
    CHECK_EQ(lock.procedure, LOCK);
    // The name that Linux has until a host name is set. It also ends the owner string, after the
    // "@".
    CHECK_EQ(lock.caller, std::string("(none)"));
    CHECK(lock.owner.ends_with("@(none)"), "owner %s", lock.owner.c_str());
    CHECK_EQ(lock.cookie.size(), 4U);
    CHECK_EQ(lock.handle_size, 32U);
    CHECK_EQ(lock.handle_byte, 0x5a);
    CHECK_EQ(lock.block, 0U);
    CHECK_EQ(lock.exclusive, 1U);
    CHECK_EQ(lock.reclaim, 0U);
    CHECK_EQ(lock.offset, 0U);
    CHECK_EQ(lock.length, 10U);
    CHECK_EQ(seen[0].length, 0U, "a range to the end is sent with length 0");
    CHECK_EQ(seen[1].exclusive, 0U);
    CHECK_EQ(seen[4].procedure, UNLOCK);
    CHECK(retried_after_ms >= GRACE_RETRY_MS, "retried after %u ms", retried_after_ms);
    CHECK_EQ(seen[5].block, 1U);
    CHECK_EQ(seen[6].block, 1U);
    CHECK(asked_again_after_ms >= GRANT_WAIT_MS, "asked again after %u ms", asked_again_after_ms);

    std::string_view log = kernel_log();
    CHECK_CONTAINS(log, "lock client: test 0 type 1 pid 7 range 100-109 granted 0\n");
    CHECK_CONTAINS(log, "lock client: test 0 type 2 ");
    CHECK_CONTAINS(log, "lock client: lock 0 type 1 ");
    CHECK_CONTAINS(log, "range 0-9 granted 1\n");
    CHECK_CONTAINS(log, "lock client: lock -11 type 1 ");
    CHECK_CONTAINS(log, "lock client: unlock 0 type 2 ");
    CHECK_CONTAINS(log, "lock client: wait 0 type 1 pid ");
    CHECK_CONTAINS(log, "range 40-49 granted 1\n");
    CHECK_CONTAINS(log, "lock client: other -22 ");
}

} // namespace
