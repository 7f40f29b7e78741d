// What IPv4 routing costs.
// @module route_costs

#include "support/cost.h"
#include "support/harness.h"

TEST_CASE(output_lookups)
{
    needs_simulator();
    CHECK_EQ(load_module("route_costs"), 0);
}
