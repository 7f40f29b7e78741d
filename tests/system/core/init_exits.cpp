// Nobody is left to adopt orphans when the first process exits.
// @expect Kernel panic: The first process has exited
// @exit 1

#include "support/tasks.h"

TEST_CASE_IN_INIT(exiting_is_a_panic)
{
    spawn(sleep_for_ever);
    sys::exit(0);
}
