// An error that is to stop the system does so with the superblock locked, and gets to the disk.
// @before bash $HERE/disk.sh make
// @disk
// @module test_disk
// @exit 1
// @match Kernel panic: EXT2-fs panic \(device .*\): ext2_check_inodes_bitmap: Wrong free inodes count
// @after dumpe2fs -h disk.img 2>/dev/null | grep -q 'state:.*with errors'

#include "volume.h"

TEST_CASE(errors_panic)
{
    volume disk{volume::unmounted{}, image::plain, slow_disk};
    disk.patch(super::free_inodes, 7);
    disk.mount("errors=panic");
}
