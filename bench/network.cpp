// What networking costs.
// @module network_costs

#include "support/cost.h"
#include "support/harness.h"

TEST_CASE(socket_buffers)
{
    needs_simulator();
    CHECK_EQ(load_module("network_costs"), 0);
}
