// A damaged file system gives errors and reports, and loses no more than it has lost already.
// @before bash $HERE/disk.sh make
// @disk
// @module test_disk
// @seconds 200

#include "volume.h"

namespace {

// At 1 KB a block, 300 blocks exceed the 12 direct slots and the 256 numbers of one indirect block
// by 32, so "big" has a double indirect tree to damage.
constexpr u32 big_size = 300 * KB;

// A plain file system with "d/" (three blocks of names), "e/", "big", "short" and "long".
class specimen : public volume {
public:
    // The order of creation counts, because the messages checked below name inodes by number: "d"
    // is 12, "e" is 13 and "big" is 14.
    specimen() : volume(image::plain)
    {
        sys::mkdir("d", 0755);
        sys::mkdir("e", 0755);
        put_file("big", noise(big_size, 1));
        sys::symlink("big", "short");
        sys::symlink(std::string(100, '/').c_str(), "long");
        // Eight letters make records of 8 + 8 = 16 bytes. After "." and ".." (24 bytes) the first
        // block takes 62 names, the second takes 64 from 00000062 on, and the third the last 24.
        for (int index = 0; index < 150; ++index)
            sys::link("big", formatted("d/%08d", index));
        for (auto [path, number] : {std::pair{"d", &d},
                                    {"e", &e},
                                    {"big", &big},
                                    {"short", &short_link},
                                    {"long", &long_link}})
            *number = plain::inode_at(status_of(path).inode_number);
        unmount();
        sound_ = bytes_at(0, 500 * KB);
    }

    u32 block_at(u32 inode, u32 slot) const { return peek(disk_inode::slot(slot) + inode) * KB; }

    // Mounts it with one number changed, and nothing else.
    void damage(field where, u32 value, const char* options = "nocheck")
    {
        // Unmounting comes first, so that nothing cached is written over the restored bytes. These
        // also undo what the previous case did to them, so damages do not add up.
        unmount();
        patch_bytes(0, sound_);
        patch(where, value);
        clear_kernel_log();
        REQUIRE_EQ(mount(options), 0);
    }

    u32 d, e, big, short_link, long_link; // where their inodes are

private:
    std::string sound_;
};

size_t count_names(const char* path)
{
    descriptor directory{sys::open(path, O_RDONLY)};
    size_t count = 0;
    // The number of calls is fixed, so a block that yields nothing does not end the count, and a
    // listing without an end cannot hang the test.
    for (int call = 0; call < 5; ++call)
        count += next_names(directory).size();
    return count;
}

} // namespace

TEST_CASE(bad_records)
{
    constexpr struct {
        field where;
        u32 value;
        const char* reason;
    } rows[] = {
        {record::length, 0, "rec_len is smaller than minimal - offset=1040"},
        {record::length, 18, "rec_len % 4 != 0"},
        {record::name_length, 9, "rec_len is too small for name_len"},
        {record::length, 0xfffc, "directory entry across blocks - offset=1040"},
        {record::inode, 513, "inode out of bounds"},
    };
    specimen disk;
    // This is the record of "00000063", at 1024 + 16 = 1040 in the directory, the offset that the
    // reports give.
    u32 second_of_second_block = disk.block_at(disk.d, 1) + 16;
    for (auto [where, value, reason] : rows) {
        disk.damage(where + second_of_second_block, value);
        // A bad record costs the rest of its own block only: 64 entries of the first block, the
        // one before the damage, and the 24 of the third.
        CHECK_EQ(count_names("d"), 64 + 1 + 24, "%s", reason);
        CHECK_EQ(try_open("d/00000062", O_RDONLY), 0);
        CHECK_EQ(try_open("d/00000100", O_RDONLY), -ENOENT);
        u32 free_inodes = figures().free_files;
        CHECK_EQ(try_open("d/a new name", O_CREAT), -ENOENT);
        // The inode taken for the new file has to be given back when its name cannot be entered.
        CHECK_EQ(figures().free_files, free_inodes);
        for (const char* function : {"ext2_readdir", "ext2_find_entry", "ext2_add_entry"})
            CHECK_CONTAINS(kernel_log(),
                           formatted("%s: bad entry in directory #12: %s", function, reason));
    }

    // Not even the head of the next record fits.
    disk.damage(record::length + second_of_second_block, 1004);
    CHECK_EQ(try_open("d/00000100", O_RDONLY), -ENOENT);
    CHECK_CONTAINS(kernel_log(), "directory entry across blocks - offset=2044");
}

TEST_CASE(bad_directories)
{
    specimen disk;
    disk.damage(disk_inode::slot(1) + disk.d, 0);
    CHECK_EQ(count_names("d"), 64 + 24);
    CHECK_CONTAINS(kernel_log(), "directory #12 contains a hole at offset 1024");
    CHECK_EQ(try_open("d/00000149", O_RDONLY), 0);

    disk.damage(disk_inode::size + disk.d, 0xfffffc00);
    CHECK_EQ(try_open("d", O_RDONLY), -EIO);

    u32 dot = disk.block_at(disk.e, 0);
    // Four ways to lose "..": the length of "." leaves the block, or fills it; ".." (12 bytes in)
    // has no inode; the first block is a hole. Moving "e" must rewrite ".." and fails, while
    // removing it can do without.
    const std::pair<field, u32> without_parent[] = {
        {record::length + dot, 0xfff0},
        {record::length + dot, 1024},
        {record::inode + dot + 12, 0},
        {disk_inode::slot(0) + disk.e, 0},
    };
    for (auto [where, value] : without_parent) {
        disk.damage(where, value);
        CHECK_EQ(sys::rename("e", "d/e"), -EIO);
        CHECK_EQ(sys::rmdir("e"), 0);
        CHECK_CONTAINS(kernel_log(), "empty_dir: bad directory (dir #13) - no ");
    }

    // At the limit of links. The ".." of a subdirectory counts as a link to its parent, so neither
    // mkdir nor moving "d" into "e" may add one.
    disk.damage(disk_inode::links + disk.e, 32'000);
    CHECK_EQ(sys::mkdir("e/more", 0755), -EMLINK);
    CHECK_EQ(sys::rename("d", "e/d"), -EMLINK);
    CHECK_EQ(sys::rmdir("e"), 0);
    CHECK_CONTAINS(kernel_log(), "empty directory has nlink!=2 (32000)");
    disk.damage(disk_inode::links + disk.big, 32'000);
    CHECK_EQ(sys::link("big", "more"), -EMLINK);
}

TEST_CASE(links_without_an_end)
{
    specimen disk;
    // 60 bytes fill all 15 slots, and 1 KB fills the block of the long link, so no zero byte ends
    // either text. The reader has to stop by itself, at 60 and at 1023.
    disk.patch_bytes(disk.short_link + disk_inode::slot(0).offset, std::string(60, '/'));
    disk.patch_bytes(disk.block_at(disk.long_link, 0), std::string(KB, '/'));
    disk.mount_afresh();
    char text[2 * KB];
    CHECK_EQ(try_open("short", O_RDONLY), -EIO);
    CHECK_EQ(try_open("long", O_RDONLY), -EIO);
    CHECK_EQ(sys::readlink("short", text, sizeof(text)), 60);
    CHECK_EQ(sys::readlink("long", text, sizeof(text)), 1023);

    disk.damage(disk_inode::slot(0) + disk.long_link, 0);
    CHECK_EQ(try_open("long", O_RDONLY), -EIO);
    CHECK_EQ(sys::readlink("long", text, sizeof(text)), 0);
}

TEST_CASE(bad_block_numbers)
{
    specimen disk;
    constexpr u32 superblock = 1, descriptors = 2, beyond = 2048;
    u32 tree = disk.block_at(disk.big, disk_inode::double_indirect);
    for (u32 block :
         {superblock, descriptors, plain::block_bitmap, plain::inode_table, beyond, ~0U}) {
        // Slot 11 leads straight to file block 11, and the first number in the indirect block
        // leads to file block 12. So slot * KB is the first byte that needs the bad number in
        // either case.
        for (u32 slot : {11U, disk_inode::single_indirect}) {
            disk.damage(disk_inode::slot(slot) + disk.big, block);
            descriptor file{sys::open("big", O_RDWR)};
            char byte;
            CHECK_EQ(sys::pread(file, &byte, 1, slot * KB), -EIO, "block %u", block);
            CHECK_EQ(write_at(file, slot * KB, std::string(KB, 0)), -EIO, "block %u", block);
            CHECK_EQ(sys::ftruncate(file, 0), 0);
            CHECK_EQ(disk.peek(super::magic), 0xEF53);

            // Nor may the allocator come to think that the block is free.
            CHECK_EQ(disk.peek({plain::block_bitmap * KB, 1}), 0xff, "block %u", block);
        }
        CHECK_CONTAINS(kernel_log(), "trunc_indirect: Read failure, inode=14");
    }

    // A tree that contains itself.
    disk.damage({tree + 4, 4}, tree / KB);
    CHECK_EQ(sys::truncate("big", 0), 0);

    // One that is the very block whose name for it is being removed.
    u32 root_block = disk.block_at(plain::inode_at(plain::root_inode), 0) / KB;
    disk.damage(disk_inode::slot(disk_inode::single_indirect) + disk.long_link, root_block);
    CHECK_EQ(sys::unlink("long"), 0);

    disk.damage(disk_inode::slot(0) + disk.big, 2000);
    CHECK_EQ(sys::truncate("big", 0), 0);
    CHECK_CONTAINS(kernel_log(), "ext2_free_blocks: bit already cleared for block 2000");
}

TEST_CASE(names_of_inodes_that_are_not_files)
{
    specimen disk;
    field first_name = record::inode + disk.block_at(disk.d, 1);
    disk.damage(first_name, 7);
    CHECK_EQ(try_open("d/00000062", O_RDONLY), -EIO);
    CHECK_CONTAINS(kernel_log(), "ext2_read_inode: bad inode number: 7");

    // The inode of a deleted file still names blocks, which now belong to another.
    put_file("deleted", "old");
    // Made while "deleted" exists, so that it cannot get the same inode; the stale name would then
    // lead to a living file.
    put_file("heir");
    u32 deleted = status_of("deleted").inode_number;
    sys::unlink("deleted");
    put_file("heir", "new");
    disk.unmount();
    // Not damage(), which would put the sound bytes back and take both new files away.
    disk.patch(first_name, deleted);
    disk.mount_afresh();
    u32 free_blocks = figures().free_blocks;
    CHECK_EQ(sys::unlink("d/00000062"), 0);
    CHECK_CONTAINS(kernel_log(), "ext2_unlink: Deleting nonexistent file");
    CHECK_EQ(figures().free_blocks, free_blocks);
}

TEST_CASE(bitmaps_that_contradict_the_counts)
{
    volume disk{volume::unmounted{}, image::plain};
    auto write_one = [&](u32 bitmap, std::string_view bits, const char* report,
                         int expected = -ENOSPC) {
        std::string sound = disk.bytes_at(bitmap * KB, KB);
        disk.patch_bytes(bitmap * KB, bits);
        disk.mount_afresh("nocheck");
        CHECK_EQ(write_file("file", "x"), expected, "%s", report);
        CHECK_CONTAINS(kernel_log(), report);
        disk.unmount();
        disk.patch_bytes(bitmap * KB, sound);
    };
    std::string full(KB, '\xff');
    write_one(plain::inode_bitmap, full, "Free inodes count corrupted in group 0");
    // 0x7f leaves bit 7 clear, which is inode 8. Inodes below 11 are reserved.
    write_one(plain::inode_bitmap, "\x7f", "reserved inode or inode > inodes count");
    write_one(plain::block_bitmap, full, "Free blocks count corrupted for block group 0");
    // Bits 8 to 15 are blocks 9 to 16, all inside the inode table.
    full[1] = 0;
    write_one(plain::block_bitmap, full, "Allocating block in system zone - block = 9");
    full[1] = full[0];
    // Byte 300 starts with bit 2400, which is block 2401 and past the end of the disk.
    full[300] = 0;
    write_one(plain::block_bitmap, full, "block(2401) >= blocks count(2048)");

    // The blocks of the inode table are refused one by one, and a free one is found beyond them.
    std::string offering_the_table = disk.bytes_at(plain::block_bitmap * KB, KB);
    offering_the_table[1] = 0;
    write_one(plain::block_bitmap, offering_the_table,
              "Allocating block in system zone - block = 16", 0);
}

TEST_CASE(the_option_or_else_the_disk_says_what_follows_an_error)
{
    constexpr u32 carry_on = 1, remount = 2, panic = 3;
    constexpr struct {
        u32 on_disk;
        const char* option;
        int create;
    } rows[] = {
        {carry_on, nullptr, 0},
        {remount, nullptr, -EROFS},
        {remount, "errors=continue", 0},
        {panic, "errors=continue", 0},
        {panic, "errors=remount-ro", -EROFS},
    };
    specimen disk;
    field length = record::length + disk.block_at(disk.d, 0);
    for (auto [on_disk, option, create] : rows) {
        disk.damage(length, 0, option);
        // Patched after the mount, so the rows without an option hold only if the value is looked
        // up when the error comes.
        disk.patch(super::error_behaviour, on_disk);
        count_names("d");
        CHECK_EQ(kernel_log().contains("Remounting filesystem read-only"), create == -EROFS);
        CHECK_EQ(try_open("file", O_CREAT), create);
        disk.unmount();
        CHECK(disk.peek(super::state) & super::has_errors);
    }
}
