// Broken invariants end the task that meets them, and the system goes on.
// @module core_scenes
// @allow Oops
// @match bad magic [0-9a-f]{8} \(should be [0-9a-f]{8}, creator c0[0-9a-f]{6}\), wq bug, forcing oops\.
// @match bad magic 0 \(should be [0-9a-f]{8}\), wq bug, forcing oops\.
// @match bad magic 0 \(should be [0-9a-f]{8}\), wq bug, forcing oops\.
// @match kernel BUG at .*core_scenes.cpp:[0-9]+!

#include "support/tasks.h"

TEST_CASE(each_is_reported)
{
    for (const char* scene : {"copied_head", "wiped_entry", "wiped_semaphore", "bug"})
        CHECK_EQ(play_scene(scene), SIGSEGV, "%s", scene);
}
