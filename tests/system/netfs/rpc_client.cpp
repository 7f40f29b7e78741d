// The RPC client's calls against a scripted peer in a module, partly over lo, and the client's
// statistics files and debug switches, until the module takes its own away.
// @module rpc_calls
// @seconds 400
// @skip gxemul the calls are timed in ticks

#include "support/harness.h"

#include <string_view>

TEST_CASE_IN_INIT(calls_against_a_scripted_peer)
{
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    clear_kernel_log();
    REQUIRE_EQ(load_module("rpc_calls"), 0);
    std::string_view log = kernel_log();
    CHECK_CONTAINS(log, "<3>RPC: attempt to wake up non-existing task!\n");
    CHECK_CONTAINS(log, "<3>RPC: bad timeout value -2147483648 - setting to 10 sec!\n");
    CHECK_CONTAINS(log, "<4>rpciod_down: pid=0, no users??\n");
    CHECK_CONTAINS(log, "rpc_test: too small RPC reply size (11 bytes)\n");
    CHECK_CONTAINS(log, "RPC: impossible RPC reply size 3!\n");
    CHECK_CONTAINS(log, "RPC: garbage, exit EIO\n");
    CHECK_CONTAINS(log, "RPC: giant verf size: 401\n");
    CHECK_CONTAINS(log, "rpc_test: server peer not responding, timed out\n");

    // Once for the call, however many major time-outs it meets.
    constexpr std::string_view trying = "rpc_test: server peer not responding, still trying\n";
    size_t first = log.find(trying);
    CHECK(first != log.npos && log.find(trying, first + 1) == log.npos);
    CHECK_CONTAINS(log, "rpc_test: server peer OK\n");
    CHECK_CONTAINS(log, "<5>rpc_test: couldn't bind to server peer - retrying.\n");
    CHECK_CONTAINS(log, "rpc_shutdown_client: client rpc_test, tasks=1\n");
    CHECK_CONTAINS(log, "rpc_new_task: failed, users=0, oneshot=0\n");
}

TEST_CASE(the_statistics_count_the_calls)
{
    std::string_view text = file_text("/proc/net/rpc/rpc_test");
    CHECK(text.starts_with("net 0 0 0 0\nrpc "));
    CHECK_CONTAINS(text, "\nproc1 2 ");
}

TEST_CASE(the_debug_switches_read_and_write)
{
    constexpr const char* mask = "/proc/sys/sunrpc/rpc_debug";
    CHECK_EQ(file_text(mask), "0\n");
    CHECK_EQ(write_file("/proc/sys/sunrpc/nfs_debug", "  255\n"), 0);
    CHECK_EQ(file_text("/proc/sys/sunrpc/nfs_debug"), "255\n");
    CHECK_EQ(write_file("/proc/sys/sunrpc/nfs_debug", "12x"), -EINVAL);
    CHECK_EQ(write_file("/proc/sys/sunrpc/nfs_debug", "0x10"), -EINVAL);
    CHECK_EQ(write_file("/proc/sys/sunrpc/nfs_debug", "12345678901234567890"), -EINVAL);
    CHECK_EQ(file_text("/proc/sys/sunrpc/nfs_debug"), "255\n");
}

// Unloading takes the module's statistics file away, and the debug switches with it; the other
// programs' files stay.
TEST_CASE_IN_INIT(unloading_removes_the_statistics_and_the_switches)
{
    REQUIRE_EQ(unload_module("rpc_calls"), 0);
    stat_record status;
    CHECK_EQ(sys::stat("/proc/net/rpc/rpc_test", &status), -ENOENT);
    CHECK_EQ(sys::stat("/proc/sys/sunrpc/rpc_debug", &status), -ENOENT);
    CHECK_EQ(sys::stat("/proc/sys/sunrpc", &status), -ENOENT);
    CHECK(file_text("/proc/net/rpc/nfs").starts_with("net "));
}
