// What a mount refuses, what it warns of, and the state that it leaves on the disk.
// @before bash $HERE/disk.sh make
// @disk
// @module test_disk
// @after bash $HERE/disk.sh judge
// @seconds 120

#include "volume.h"

namespace {

// One row of a table: the number to change, its new value, and a text that the kernel log must
// then contain.
struct patched {
    field where;
    u32 value;
    const char* message;
};

// Tries `attempt` on the file system with one number changed, and changes it back.
template <typename Attempt>
void with_patch(volume& disk, const patched& row, Attempt attempt)
{
    // Only the first 8 KB are put back, so `where` has to lie in them. The attempt must leave the
    // volume unmounted, or the old bytes would be written beneath a live file system.
    std::string head = disk.bytes_at(0, 8 * KB);
    disk.patch(row.where, row.value);
    clear_kernel_log();
    attempt();
    CHECK_CONTAINS(kernel_log(), row.message);
    disk.patch_bytes(0, head);
}

} // namespace

TEST_CASE(unusable_file_systems_are_refused)
{
    volume disk{volume::unmounted{}, image::grouped};
    // The root directory is inode 2, so its record is the second one of 128 bytes in the table of
    // the first group.
    u32 root = disk.peek(group::inode_table) * KB + 128;
    // Many values sit right at a limit. A bitmap of 1 KB has 8192 bits, so 8193 is too many. Group
    // 0 is blocks 1 to 256 and its inode table takes 4 blocks (32 inodes of 128 bytes): from 254
    // it would run to 257, from 253 it just fits. Blocks 1 and 2 are within the group but already
    // hold the superblock and the descriptors.
    const patched rows[] = {
        {super::magic, 0xEF51, "VFS: Can't find an ext2 filesystem on dev "},
        {super::incompatible, 0x6, "couldn't mount because of unsupported optional features."},
        {super::read_only_compatible, 0x9, "couldn't mount RDWR because of unsupported"},
        {super::inode_size, 256, "EXT2-fs: unsupported inode size: 256"},
        {super::block_shift, 3, "VFS: Unsupported blocksize on dev "},
        {super::block_shift, 32, "VFS: Unsupported blocksize on dev "},
        {super::block_shift, 1, "EXT2-fs: fragsize 1024 != blocksize 2048 (not supported yet)"},
        {super::fragment_shift, ~0U, "VFS: Can't find an ext2 filesystem"},
        {super::blocks_per_group, 8193, "EXT2-fs: #blocks per group too big: 8193"},
        {super::inodes_per_group, 8193, "EXT2-fs: #inodes per group too big: 8193"},
        {super::blocks_per_group, 0, "EXT2-fs: no blocks or no inodes per group"},
        {super::inodes_per_group, 0, "EXT2-fs: no blocks or no inodes per group"},
        {super::block_count, 1, "EXT2-fs: no data blocks"},
        {super::block_count, ~0U, "EXT2-fs: not enough memory"},
        {super::block_count, 40'000'000, "group descriptors corrupted !"}, // before all are read
        {group::block_bitmap, 1, "Block bitmap for group 0 not in group (block 1)!"},
        {group::inode_table, 2, "Inode table for group 0 not in group (block 2)!"},
        {group::block_bitmap, 0, "Block bitmap for group 0 not in group (block 0)!"},
        {group::inode_bitmap, 257, "Inode bitmap for group 0 not in group (block 257)!"},
        {group::inode_table, 254, "Inode table for group 0 not in group (block 254)!"},
        {group::inode_table, 253, "EXT2-fs: get root inode failed"}, // it fits, but is blank
        {disk_inode::mode + root, S_IFREG, "EXT2-fs: get root inode failed"},
    };
    for (const patched& row : rows)
        with_patch(disk, row, [&] { REQUIRE_EQ(disk.mount(), -EINVAL, "%s", row.message); });

    // With the head restored the same volume mounts, so no refusal has left anything behind that
    // stands in the way.
    clear_kernel_log();
    CHECK_EQ(disk.mount(), 0);
    disk.hand_in("after refusals");
}

TEST_CASE(options)
{
    constexpr std::pair<const char*, const char*> refused[] = {
        {"check=fast", "EXT2-fs: Invalid check option: fast"},
        {"errors", "EXT2-fs: the errors option requires an argument"},
        {"errors=ignore", "EXT2-fs: Invalid errors option: ignore"},
        {"resuid=12x", "EXT2-fs: Invalid resuid option: 12x"},
        {"debug,sb=", "EXT2-fs: the sb option requires an argument"},
        {"quick=1", "EXT2-fs: Unrecognized mount option quick"},
        {"sb=9000", "EXT2-fs: unable to read superblock"},
    };
    // The debug line shows the resulting option bits. Later words override earlier ones: in the
    // last row "check" undoes "check=none" and "bsddf" undoes "minixdf", which ends at the same
    // 0009 as "debug" alone. An empty word between two commas is skipped.
    constexpr std::pair<const char*, const char*> accepted[] = {
        {"debug", "bs=1024, fs=1024, gc=16, bpg=256, ipg=32, mo=0009]"},
        {"debug,check=strict,,bsdgroups,quota,errors=panic,errors=continue", "mo=001f]"},
        {"debug,minixdf,nocheck,grpid,nogrpid,errors=remount-ro", "mo=00a8]"},
        {"debug,check=none,check,minixdf,bsddf", "mo=0009]"},
    };
    volume disk{volume::unmounted{}, image::grouped};
    for (auto [text, message] : refused) {
        CHECK_EQ(disk.mount(text), -EINVAL, "%s", text);
        CHECK_CONTAINS(kernel_log(), message);
    }
    for (auto [text, message] : accepted) {
        clear_kernel_log();
        disk.mount_afresh(text);
        CHECK_CONTAINS(kernel_log(), message);
    }
    CHECK_EQ(disk.remount(0, "minixdf"), 0);
    // A remount that fails must change nothing, not even by the good word before the bad one. All
    // 4096 blocks are still counted, so "minixdf" is in force and "bsddf" was not applied.
    CHECK_EQ(disk.remount(0, "bsddf,nonsense"), -EINVAL);
    CHECK_EQ(figures().blocks, 4096);

    // The second group has a copy of the superblock and of the group records.
    disk.unmount();
    disk.patch_bytes(super::start, std::string(2 * KB, 0));
    CHECK_EQ(disk.mount(), -EINVAL);
    // Group 1 begins at block 1 + 256 = 257, and its copies stand in for the two blocks just
    // wiped.
    CHECK_EQ(disk.mount("sb=257", MS_RDONLY), 0);
    CHECK_EQ(status_of("lost+found").inode_number, 11);
}

TEST_CASE(doubts_and_wrong_counts_are_reported)
{
    // The first byte of the block bitmap, whose bit 0 is block 1. Each value below clears one bit:
    // 0xfb clears bit 2, the block bitmap in block 3, and 0x7f clears bit 7, block 8, which is #3
    // of a table that starts at block 5.
    constexpr field first_blocks{plain::block_bitmap * KB, 1};
    constexpr patched rows[] = {
        {super::state, 0, "warning: mounting unchecked fs, running e2fsck is recommended"},
        {super::state, super::valid | super::has_errors, "warning: mounting fs with errors"},
        {super::mount_count, 5, "warning: maximal mount count reached"},
        {super::check_interval, 1000, "warning: checktime reached"},
        {first_blocks, 0xfe, "ext2_check_blocks_bitmap: Superblock in group 0 is marked free"},
        {first_blocks, 0xfd, "Descriptor block #0 in group 0 is marked free"},
        {first_blocks, 0xfb, "Block bitmap for group 0 is marked free"},
        {first_blocks, 0xf7, "Inode bitmap for group 0 is marked free"},
        {first_blocks, 0x7f, "Block #3 of the inode table in group 0 is marked free"},
        {group::free_blocks, 7, "free blocks count for group 0, stored = 7, counted = 1966"},
        {super::free_blocks, 7, "free blocks count in super block, stored = 7, counted = 1966"},
        {group::free_inodes, 7, "free inodes count in group 0, stored = 7, counted = 501"},
        {super::free_inodes, 7, "free inodes count in super block, stored = 7, counted = 501"},
    };
    volume disk{volume::unmounted{}, image::plain};
    // These two stay for all rows, as with_patch() saves the head after them. They give the mount
    // count a maximum to reach, and put the last check so far back that an interval of 1000
    // seconds has passed.
    disk.patch(super::max_mount_count, 5);
    disk.patch(super::check_time, 1);
    for (const patched& row : rows) {
        with_patch(disk, row, [&] {
            // Mounted for reading only, the same damage goes unmentioned; the second mount, for
            // writing, has to report it.
            disk.mount_afresh(nullptr, MS_RDONLY);
            CHECK(!kernel_log().contains("EXT2-fs"));
            disk.mount_afresh();
            disk.unmount();
        });
    }
}

TEST_CASE(a_group_smaller_than_its_own_tables_leaves_no_blocks)
{
    // The inode table alone takes 64 blocks (512 inodes of 128 bytes). Subtracting the tables from
    // 60 must give 0 and not wrap round to a huge number.
    constexpr u32 fewer_than_the_tables = 60;
    volume disk{volume::unmounted{}, image::plain};
    disk.patch(super::block_count, fewer_than_the_tables);
    REQUIRE_EQ(disk.mount(nullptr, MS_RDONLY), 0);
    CHECK_EQ(figures().blocks, 0);
}

TEST_CASE(the_disk_is_valid_only_while_nobody_writes_it)
{
    volume disk{image::plain};
    CHECK_EQ(disk.peek(super::state), 0);
    put_file("file", "text");
    CHECK_EQ(disk.remount(MS_RDONLY), 0);
    // Brings the superblock to the disk before it is looked at there.
    sys::sync();
    CHECK_EQ(disk.peek(super::state), super::valid);
    CHECK_EQ(try_open("file", O_WRONLY), -EROFS);
    CHECK_EQ(disk.remount(0), 0);
    CHECK_EQ(disk.peek(super::state), 0);
    disk.unmount();
    CHECK_EQ(disk.peek(super::state), super::valid);
    // The first mount and the remount for writing count; the change to read-only does not.
    CHECK_EQ(disk.peek(super::mount_count), 2);

    // 100 KB include the superblock, the bitmaps and the inode table, so a mount count or an
    // access time written by the read-only mount would show.
    std::string before = disk.bytes_at(0, 100 * KB);
    disk.mount_afresh(nullptr, MS_RDONLY);
    CHECK_EQ(file_text("file"), "text");
    disk.unmount();
    CHECK(disk.bytes_at(0, 100 * KB) == before);

    // One that was not valid does not become so by being mounted.
    disk.patch(super::state, 0);
    disk.mount_afresh();
    CHECK_EQ(disk.remount(MS_RDONLY), 0);
    disk.unmount();
    CHECK_EQ(disk.peek(super::state), 0);
}

TEST_CASE(what_is_only_safe_to_read_is_never_written)
{
    volume disk{volume::unmounted{}, image::grouped};
    with_patch(disk, {super::read_only_compatible, 0x9, "couldn't mount RDWR"}, [&] {
        disk.mount_afresh(nullptr, MS_RDONLY);
        CHECK_EQ(disk.remount(0), -EROFS);
        CHECK_EQ(try_open("file", O_CREAT), -EROFS);
        disk.unmount();
    });
    with_patch(disk, {super::revision, 2, "revision level too high, forcing read/only mode"}, [&] {
        disk.mount_afresh();
        CHECK_EQ(disk.remount(0), -EROFS);
        CHECK_EQ(try_open("file", O_CREAT), -EROFS);
        disk.unmount();
    });
    // Its writes past the end of the device would be lost.
    constexpr u32 one_block_too_many = 4097;
    with_patch(disk, {super::block_count, one_block_too_many, "forcing read/only mode"}, [&] {
        disk.mount_afresh();
        CHECK_CONTAINS(kernel_log(), "4097 blocks do not fit on the device");
        CHECK_EQ(disk.remount(0), -EROFS);
        CHECK_EQ(try_open("file", O_CREAT), -EROFS);
        disk.unmount();
    });
    with_patch(disk, {super::free_inodes, 7, "Remounting filesystem read-only"}, [&] {
        disk.mount_afresh(nullptr, MS_RDONLY);
        // The remount itself succeeds, but its check meets the wrong count, and the option just
        // given makes the volume read-only again at once.
        CHECK_EQ(disk.remount(0, "errors=remount-ro"), 0);
        CHECK_EQ(try_open("file", O_CREAT), -EROFS);
        disk.unmount();
    });
}
