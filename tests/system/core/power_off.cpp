// Powering off has an event and a message of its own.
// @module core_scenes
// @expect notified first of 3: nothing
// @expect Power down.
// @reject all cases passed
// @exit 0

#include "support/tasks.h"

TEST_CASE(the_notifiers_are_told)
{
    play_scene("watch_reboot");
    sys::reboot(REBOOT_MAGIC_1, REBOOT_MAGIC_2B, reboot_command::power_off, nullptr);
}
