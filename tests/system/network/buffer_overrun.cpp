// A socket buffer that is filled past its end stops the system rather than corrupt memory.
// @module skb_overrun
// @expect Kernel panic: skput:over:
// @match put:1 dev:<NULL>
// @exit 1

#include "support/harness.h"

TEST_CASE(putting_past_the_end_is_a_panic)
{
    CHECK_EQ(load_module("skb_overrun"), 0);
}
