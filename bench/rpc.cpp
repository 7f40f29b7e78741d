// What an RPC call costs the client.
// @module rpc_costs

#include "support/cost.h"
#include "support/harness.h"

TEST_CASE(calls)
{
    needs_simulator();
    CHECK_EQ(load_module("rpc_costs"), 0);
}
