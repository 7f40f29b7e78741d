// The strict check stops the system rather than give a file a block of the inode table.
// @before bash $HERE/disk.sh make
// @disk
// @module test_disk
// @exit 1
// @match Kernel panic: EXT2-fs panic .*ext2_new_block: Allocating block in system zone - block = 9

#include "volume.h"

TEST_CASE(a_bitmap_that_offers_the_inode_table)
{
    volume disk{volume::unmounted{}, image::plain};
    disk.patch({plain::block_bitmap * KB + 1, 1}, 0);
    disk.mount("check=strict");
    put_file("file", "x");
}
