// A bottom half that sleeps cannot be ended as a task can.
// @module core_scenes
// @expect Scheduling in interrupt
// @expect Oops
// @expect Aiee, killing interrupt handler
// @expect Kernel panic: Fatal fault in an interrupt
// @expect In interrupt handler - not syncing
// @exit 1

#include "support/tasks.h"

TEST_CASE(scheduling_in_a_bottom_half_is_a_panic)
{
    play_scene("sleeping_timer");
}
