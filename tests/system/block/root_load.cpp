// The root image on the smallest board: once it is on its disk, the buffers that took it there are
// given back, and the root is read from the disk.
// @ram 8
// @expect RAMDISK: Compressed image found at block 0
// @expect VFS: Mounted root (ext2 filesystem).

#include "support/harness.h"

TEST_CASE(the_image_leaves_no_copy_in_the_buffer_cache)
{
    CHECK_RANGE(memory_figure("Buffers:"), 0, 256);
    CHECK_RANGE(memory_figure("MemFree:"), 5 * 1024, 8 * 1024);
}
