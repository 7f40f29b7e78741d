// Cases that fail in each way that the rig must notice, for tests/tools/runner.sh.
// @seconds 5

#include "support/harness.h"

TEST_CASE(wrong_value)
{
    CHECK_EQ(1 + 1, 3);
}

TEST_CASE(crash)
{
    *bad_pointer<volatile char>() = 0;
}

TEST_CASE(unwatched_child_without_a_console)
{
    in_child([] {
        sys::close(standard_error);
        CHECK(false);
    });
}

TEST_CASE(hang)
{
    sys::pause();
}
