// The lock manager's hosts, and its calls to the status monitor, with and without one running;
// and the collection of hosts that have been unused for two minutes.
// @module lock_hosts
// @seconds 200

#include "support/nfs_peer.h"

namespace {

using namespace nfs_test;

constexpr u32 MONITOR_PROGRAM = 100024;
constexpr u32 MONITOR_VERSION = 1;
constexpr const char* NLM_DEBUG = "/proc/sys/sunrpc/nlm_debug";
constexpr const char* HOST_TRACES = "128";
constexpr u32 LONGER_THAN_EXPIRY_MS = 130 * 1000;

bool monitor_registered()
{
    peer portmapper(false, INADDR_LOOPBACK, portmap::port);
    xdr_reader in = portmapper.call(portmap::program, portmap::version, portmap::getport,
                                    mapping_of(MONITOR_PROGRAM, MONITOR_VERSION, IPPROTO_UDP, 0));
    return in.word() != 0;
}

size_t occurrences(std::string_view text, std::string_view part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != text.npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::string log_of_module()
{
    clear_kernel_log();
    REQUIRE_EQ(load_module("lock_hosts"), 0);
    std::string log{kernel_log()};
    CHECK_EQ(unload_module("lock_hosts"), 0);
    return log;
}

TEST_CASE(hosts_are_shared_by_version_and_watched_only_with_a_monitor)
{
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    spawn([] { run_program({"/sbin/portmap"}); });
    long accept = -1;
    for (unsigned waited = 0; waited < STARTUP_MS && accept != accept_status::success;
         waited += 100) {
        sleep_ms(100);
        peer portmapper(false, INADDR_LOOPBACK, portmap::port);
        portmapper.call(portmap::program, portmap::version, portmap::null, nothing, &accept);
    }
    REQUIRE_EQ(accept, long(accept_status::success));

    // No monitor: the portmapper knows no port for it.
    std::string log = log_of_module();
    CHECK_CONTAINS(log, "lock hosts: same 1 count 2 other 1 name 127.0.0.2 port 0\n");
    CHECK_CONTAINS(log, "lock hosts: monitor -");
    CHECK_CONTAINS(log, "watched 0");

    spawn([] { run_program({"/sbin/statd"}); });
    for (unsigned waited = 0; waited < STARTUP_MS && !monitor_registered(); waited += 100)
        sleep_ms(100);
    log = log_of_module();
    // The same entry is found again: its references were dropped and it has not expired.
    CHECK_CONTAINS(log, "lock hosts: same 1 count 2 other 1");
    CHECK_CONTAINS(log, "lock hosts: monitor 0 watched 1 state 1\n");
    CHECK_CONTAINS(log, "lock hosts: unmonitor 0 watched 0\n");

    // Unused for longer than they are kept, both entries go at the next lookup, which makes anew.
    REQUIRE_EQ(write_file(NLM_DEBUG, HOST_TRACES), 0);
    log = log_of_module();
    CHECK(log.find("lockd: delete host") == std::string::npos, "%s", log.c_str());
    sleep_ms(LONGER_THAN_EXPIRY_MS);
    log = log_of_module();
    CHECK_EQ(occurrences(log, "lockd: delete host 127.0.0.2\n"), 2U, "%s", log.c_str());
    CHECK_EQ(occurrences(log, "lockd: creating host entry\n"), 2U, "%s", log.c_str());
    CHECK_EQ(write_file(NLM_DEBUG, "0"), 0);
}

} // namespace
