// By default ctrl-alt-del restarts at once.
// @module core_scenes
// @expect notified first of 1: nothing
// @reject all cases passed
// @exit 0

#include "support/tasks.h"

TEST_CASE(restarts_after_telling_the_notifiers)
{
    play_scene("ctrl_alt_del");
}
