// A panic in a task saves what was written, tells the notifiers, waits, and restarts.
// @cmdline panic=1
// @module core_scenes test_disk
// @disk 1M
// @expect Kernel panic: number 7
// @expect notified first of 0: nothing
// @expect notified second of 0: nothing
// @expect Rebooting in 1 seconds..
// @reject notified last
// @reject not syncing
// @exit 1
// @after grep -q "last words" disk.img

#include "support/tasks.h"

TEST_CASE(the_system_goes_down_in_order)
{
    REQUIRE_EQ(load_module("test_disk"), 0);
    descriptor disk{sys::open("/dev/hda", O_WRONLY)};
    write_all(disk, "last words");
    play_scene("panic");
}
