// The RPC transports against a scripted peer in a module: refused sends; and answers on a stream
// in more fragments than one turn of the stream reader takes, a few bytes at a time, after a record
// for another call, longer than the call has room for, or cut short by the call's time-out; and a
// stream reset in the middle of an answer, connected again at once, some ticks later, or after a
// refused connect.
// @module rpc_transport
// @seconds 120
// @skip gxemul the calls are timed in ticks

#include "support/harness.h"

#include <string_view>

TEST_CASE_IN_INIT(calls_against_a_scripted_peer)
{
    clear_kernel_log();
    REQUIRE_EQ(load_module("rpc_transport"), 0);
    std::string_view log = kernel_log();
    CHECK_CONTAINS(log, "rpc_refused: RPC call returned error 146\n");
    CHECK_CONTAINS(log, "RPC: TCP connect error 146!\n");
    CHECK(log.find("still queued") == log.npos, "a refused call stayed on the reply queue");
    CHECK(log.find("doubly enqueued") == log.npos, "a refused call was queued twice");
}
