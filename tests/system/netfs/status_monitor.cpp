// The status monitor of the root image: it registers with the local portmapper, keeps the hosts
// that local programs ask it to watch, and on a host's restart notice calls each watcher back on
// this machine, from a reserved port, with the private data it gave.
// @seconds 60

#include "support/nfs_peer.h"

namespace {

using namespace nfs_test;

constexpr u32 MONITOR_PROGRAM = 100024;
constexpr u32 MONITOR_VERSION = 1;
constexpr u16 MONITOR_PORT = 1021;
constexpr u32 SM_STAT = 1, SM_MON = 2, SM_UNMON = 3, SM_UNMON_ALL = 4, SM_SIMU_CRASH = 5,
              SM_NOTIFY = 6;
constexpr u32 WATCHER_PROGRAM = 100021;
constexpr u32 WATCHER_VERSION = 1;
constexpr u32 WATCHER_PROCEDURE = 24;
constexpr u16 WATCHER_PORT = 4000;
constexpr u16 RESERVED_PORTS = 1024;
constexpr int NOTICE_WAIT_MS = 3000;
constexpr size_t PRIVATE_SIZE = 16;

void start_monitor()
{
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    spawn([] { run_program({"/sbin/portmap"}); });
    sleep_ms(STARTUP_MS / 4);
    spawn([] { run_program({"/sbin/statd"}); });
    peer portmapper(false, INADDR_LOOPBACK, portmap::port);
    for (unsigned waited = 0; waited < STARTUP_MS; waited += 100) {
        xdr_reader in =
            portmapper.call(portmap::program, portmap::version, portmap::getport,
                            mapping_of(MONITOR_PROGRAM, MONITOR_VERSION, IPPROTO_UDP, 0));
        if (in.word() == MONITOR_PORT)
            return;
        sleep_ms(100);
    }
    REQUIRE(false, "statd did not register");
}

auto watcher_of(std::string_view host, u8 first_private_byte = 0)
{
    return [=](xdr_writer& out) {
        out.string(host);
        out.string("tester");
        out.word(WATCHER_PROGRAM);
        out.word(WATCHER_VERSION);
        out.word(WATCHER_PROCEDURE);
        if (first_private_byte) {
            u8 private_data[PRIVATE_SIZE] = {first_private_byte, 2, 3, 4};
            out.fixed(private_data);
        }
    };
}

auto notice_of(std::string_view host, u32 state)
{
    return [=](xdr_writer& out) {
        out.string(host);
        out.word(state);
    };
}

// A datagram socket where the watcher's call back arrives.
int watcher_socket()
{
    int socket = int(sys::socket(AF_INET, SOCK_DGRAM, 0));
    REQUIRE(socket >= 0);
    inet_socket_address own = socket_address_of(INADDR_LOOPBACK, WATCHER_PORT);
    REQUIRE_EQ(sys::bind(socket, &own, sizeof own), 0);
    peer portmapper(false, INADDR_LOOPBACK, portmap::port);
    xdr_reader in =
        portmapper.call(portmap::program, portmap::version, portmap::set,
                        mapping_of(WATCHER_PROGRAM, WATCHER_VERSION, IPPROTO_UDP, WATCHER_PORT));
    REQUIRE_EQ(in.word(), 1U);
    return socket;
}

struct notice {
    std::string host;
    u32 state = 0;
    u8 first_private_byte = 0;
    u16 from_port = 0;
};

// Takes one call back, answers it, and gives what it said; false when none came.
bool take_notice(int socket, notice& heard)
{
    static u8 message[ROOM];
    std::optional<incoming_call> came = receive_call(socket, NOTICE_WAIT_MS, message);
    if (!came)
        return false;
    const call_header& call = came->call;
    xdr_reader& in = came->in;
    const inet_socket_address& from = came->from;
    CHECK_EQ(call.program, WATCHER_PROGRAM);
    CHECK_EQ(call.version, WATCHER_VERSION);
    CHECK_EQ(call.procedure, WATCHER_PROCEDURE);
    heard.host = std::string(in.string(1024));
    heard.state = in.word();
    heard.first_private_byte = in.fixed(PRIVATE_SIZE)[0];
    CHECK(!in.failed());
    heard.from_port = from.port.host();

    static u8 reply[64];
    xdr_writer out(reply);
    write_accepted(out, call.xid, accept_status::success);
    sys::sendto(socket, out.written().data(), out.written().size(), 0, &from, sizeof from);
    return true;
}

TEST_CASE(a_watched_host_restarting_calls_its_watchers_back)
{
    start_monitor();
    int socket = watcher_socket();
    peer monitor(false, INADDR_LOOPBACK, MONITOR_PORT);

    xdr_reader stat = monitor.call(MONITOR_PROGRAM, MONITOR_VERSION, SM_STAT,
                                   [](xdr_writer& out) { out.string("127.0.0.2"); });
    CHECK_EQ(stat.word(), 0U);
    const u32 state = stat.word();
    CHECK_EQ(state % 2, 1U, "the state of a running monitor is odd");

    xdr_reader mon =
        monitor.call(MONITOR_PROGRAM, MONITOR_VERSION, SM_MON, watcher_of("127.0.0.2", 127));
    CHECK_EQ(mon.word(), 0U);
    CHECK_EQ(mon.word(), state);
    monitor.call(MONITOR_PROGRAM, MONITOR_VERSION, SM_MON, watcher_of("127.0.0.3", 9));

    // A notice of another host calls nobody; one of the watched host calls back once.
    monitor.call(MONITOR_PROGRAM, MONITOR_VERSION, SM_NOTIFY, notice_of("127.0.0.4", 3));
    monitor.call(MONITOR_PROGRAM, MONITOR_VERSION, SM_NOTIFY, notice_of("127.0.0.2", 5));
    notice heard;
    REQUIRE(take_notice(socket, heard));
    CHECK_EQ(heard.host, std::string("127.0.0.2"));
    CHECK_EQ(heard.state, 5U);
    CHECK_EQ(heard.first_private_byte, 127);
    CHECK(heard.from_port < RESERVED_PORTS, "from port %u", heard.from_port);
    CHECK(!take_notice(socket, heard), "a second call back for %s", heard.host.c_str());

    // Unwatched, it calls nobody; the other host is still watched until all are dropped.
    xdr_reader unmon =
        monitor.call(MONITOR_PROGRAM, MONITOR_VERSION, SM_UNMON, watcher_of("127.0.0.2"));
    CHECK_EQ(unmon.word(), state);
    monitor.call(MONITOR_PROGRAM, MONITOR_VERSION, SM_NOTIFY, notice_of("127.0.0.2", 7));
    CHECK(!take_notice(socket, heard));
    monitor.call(MONITOR_PROGRAM, MONITOR_VERSION, SM_NOTIFY, notice_of("127.0.0.3", 7));
    REQUIRE(take_notice(socket, heard));
    CHECK_EQ(heard.first_private_byte, 9);
    monitor.call(MONITOR_PROGRAM, MONITOR_VERSION, SM_UNMON_ALL, [](xdr_writer& out) {
        out.string("tester");
        out.word(WATCHER_PROGRAM);
        out.word(WATCHER_VERSION);
        out.word(WATCHER_PROCEDURE);
    });
    monitor.call(MONITOR_PROGRAM, MONITOR_VERSION, SM_NOTIFY, notice_of("127.0.0.3", 9));
    CHECK(!take_notice(socket, heard));

    // A simulated crash moves the state on by two.
    monitor.call(MONITOR_PROGRAM, MONITOR_VERSION, SM_SIMU_CRASH, nothing);
    xdr_reader after = monitor.call(MONITOR_PROGRAM, MONITOR_VERSION, SM_STAT,
                                    [](xdr_writer& out) { out.string("x"); });
    after.word();
    CHECK_EQ(after.word(), state + 2);
    sys::close(socket);
}

TEST_CASE(cut_arguments_and_unknown_procedures_are_refused)
{
    start_monitor();
    peer monitor(false, INADDR_LOOPBACK, MONITOR_PORT);
    long accept = -1;
    monitor.call(
        MONITOR_PROGRAM, MONITOR_VERSION, SM_MON, [](xdr_writer& out) { out.string("127.0.0.2"); },
        &accept);
    CHECK_EQ(accept, long(accept_status::garbage_arguments));
    monitor.call(MONITOR_PROGRAM, MONITOR_VERSION, SM_NOTIFY + 1, nothing, &accept);
    CHECK_EQ(accept, long(accept_status::procedure_unavailable));
    monitor.call(MONITOR_PROGRAM, MONITOR_VERSION + 1, SM_STAT, nothing, &accept);
    CHECK_EQ(accept, long(accept_status::program_mismatch));
}

} // namespace
