// The idle task cannot be ended either.
// @module core_scenes
// @expect kernel BUG at
// @expect Kernel panic: Attempted to kill the idle task!
// @expect In swapper task - not syncing
// @allow Oops
// @exit 1

#include "support/tasks.h"

TEST_CASE(a_fault_in_the_idle_task_is_a_panic)
{
    play_scene("bug_while_idle");
}
