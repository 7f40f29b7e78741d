// Where blocks and inodes go, and that all of them come back.
// @before bash $HERE/disk.sh make
// @disk
// @module test_disk
// @after bash $HERE/disk.sh judge
// @seconds 120

#include "volume.h"

// Creates, grows, cuts and removes files on small ext2 volumes, and checks the block and inode
// numbers they get and the free counts that result. Many expected numbers follow from the state a
// new volume starts in, so the order of the operations matters. Mounting afresh comes between
// steps where a result has to come from the disk and not from the cache. Several cases finish with
// hand_in, after expect_file has been told what a file should hold.
TEST_CASE(a_file_grows_in_a_run_and_shrinks_cleanly)
{
    volume disk{image::plain};
    fs_statistics fresh = figures();
    CHECK_EQ(fresh.type, 0xEF53);
    CHECK_EQ(fresh.blocks, 1979);
    CHECK_EQ(fresh.free_blocks, plain::free_blocks);
    // The 102 blocks short of the free count are the reserve: free is 1966, the 1945 below plus
    // the file's 21.
    CHECK_EQ(fresh.available_blocks, 1864);
    CHECK_EQ(fresh.files, 512);
    CHECK_EQ(fresh.free_files, plain::free_inodes);

    std::string bytes = noise(20 * KB, 1);
    {
        descriptor file{sys::creat("file", 0644)};
        CHECK_EQ(write_at(file, 0, bytes), bytes.size());
        // The indirect block takes 94 in the middle of the run, so block 11 is at 93 and block 12
        // at 95.
        for (u32 block = 0; block < 20; ++block)
            CHECK_EQ(block_of(file, block), 82 + block + (block >= 12), "block %u", block);
        // Three fewer than once the file is closed: blocks set aside for its growth go back then.
        CHECK_EQ(figures().free_blocks, 1942);
    }
    CHECK_EQ(figures().free_blocks, 1945);
    CHECK_EQ(status_of("file").inode_number, 12);
    CHECK_EQ(status_of("file").blocks, 42);

    // With no page of it cached, only the disk can lose the bytes that are cut off.
    disk.mount_afresh();
    CHECK_EQ(sys::truncate("file", 5000), 0);
    CHECK_EQ(status_of("file").blocks, 10);
    CHECK_EQ(figures().free_blocks, 1961);
    disk.mount_afresh();
    CHECK_EQ(sys::truncate("file", 8000), 0);
    // Cuts and then pads with zeros, as the file should have been. The last kept block ends at
    // 5120, so its bytes from 5000 on must have been cleared.
    bytes.resize(5000);
    bytes.resize(8000);
    CHECK(contents_of("file") == bytes);
    disk.expect_file("file", bytes);
    disk.hand_in("grown and shrunk");
}

TEST_CASE(files_that_grow_side_by_side_do_not_interleave)
{
    volume disk{image::plain};
    descriptor first{sys::creat("first", 0644)}, second{sys::creat("second", 0644)};
    // Alternate writes still give each file a run of eight, so space must be set aside ahead of
    // need.
    for (u32 block = 0; block < 8; ++block) {
        write_at(first, block * KB, "x");
        write_at(second, block * KB, "x");
        CHECK_EQ(block_of(first, block), 82 + block);
        CHECK_EQ(block_of(second, block), 90 + block);
    }
}

TEST_CASE(trees_of_every_depth)
{
    constexpr struct {
        image kind;
        // blocks counts the data block and the indirect blocks above it. With 1 KB blocks, 268 KB
        // is block 12 + 256, the first under the double indirect block: two levels and the data
        // make 3.
        u32 offset, blocks;
    } rows[] = {
        {image::plain, 268 * KB, 3},
        {image::plain, 67'383'296, 4},
        {image::blocks_2k, (12 + 512 + 512 * 512) * 2 * KB, 4},
        {image::blocks_4k, 0x7ffffff0, 3},
    };
    for (auto [kind, offset, blocks] : rows) {
        volume disk{kind};
        fs_statistics fresh = figures();
        u32 sectors = fresh.block_size / 512;
        for (const char* name : {"cut", "kept", "removed"}) {
            CHECK_EQ(write_at(descriptor{sys::creat(name, 0644)}, offset, "xy"), 2);
            CHECK_EQ(status_of(name).blocks, blocks * sectors, "at %u", offset);
        }
        disk.mount_afresh();
        char around[4] = "???";
        // Asks for four bytes from just before the text: a zero from the hole, x, y, and then the
        // end.
        CHECK_EQ(sys::pread(descriptor{sys::open("kept", O_RDONLY)}, around, 4, offset - 1), 3);
        CHECK_EQ(std::string_view(around, 3), std::string_view("\0xy", 3));

        CHECK_EQ(sys::truncate("kept", offset + 1), 0);
        // Cuts at the start of the only data block, so its indirect blocks must go too; kept loses
        // one byte and no block.
        CHECK_EQ(sys::truncate("cut", align_down(offset, fresh.block_size)), 0);
        CHECK_EQ(sys::unlink("removed"), 0);
        CHECK_EQ(status_of("cut").blocks, 0);
        CHECK_EQ(figures().free_blocks, fresh.free_blocks - blocks);
        disk.hand_in("sparse trees");
    }
}

TEST_CASE(limits_of_size_and_position)
{
    volume disk{image::plain};
    descriptor file{sys::open("file", O_RDWR | O_CREAT, 0644)};
    s64 position;
    CHECK_EQ(sys::lseek_wide(file, 0, 0xffffffff, &position, SEEK_SET), 0);
    CHECK_EQ(position, 0xffffffffLL);
    CHECK_EQ(sys::lseek_wide(file, 0, 1, &position, SEEK_CUR), -EINVAL);
    CHECK_EQ(sys::lseek(file, -1, SEEK_END), -EINVAL);
    constexpr u32 most_blocks = 12 + 256 + 256 * 256 + 256 * 256 * 256;
    // Both give 0, so only the log tells a hole from a number too large, and the valid one must go
    // first, as the message stays in the log.
    for (u32 block : {most_blocks - 1, most_blocks}) {
        CHECK_EQ(block_of(file, block), 0);
        CHECK_EQ(kernel_log().contains("ext2_block_map: block > big"), block == most_blocks);
    }

    auto limit_size = [] {
        resource_limit limit = {10'000, RLIM_INFINITY};
        sys::setrlimit(RLIMIT_FSIZE, &limit);
    };
    CHECK_EQ(in_child([&] {
                 limit_size();
                 CHECK_EQ(write_at(file, 9999, "x"), 1, "in the block that straddles the limit");
             }),
             0);

    // A mapping gets round the test of the write call, but not that of the allocation.
    CHECK_EQ(sys::ftruncate(file, 16 * KB), 0);
    CHECK_EQ(in_child([&] {
                 limit_size();
                 long page = sys::mmap(0, 4 * KB, PROT_WRITE, MAP_SHARED, file, 12 * KB);
                 *pointer_to<char>(page) = 1;
                 sys::msync(page, 4 * KB, 0);
             }),
             SIGXFSZ);
    CHECK_EQ(status_of("file").blocks, 2);
}

TEST_CASE(a_full_disk_keeps_its_reserve)
{
    volume disk{image::plain};
    sys::chmod(".", 0777);
    auto fill_as_user = [] {
        in_child([] {
            become_user();
            CHECK_EQ(fill_disk("users"), -ENOSPC);
        });
        return figures().free_blocks;
    };
    CHECK_RANGE(fill_as_user(), 95, 102);
    // Both name 100, once in hex, and open the reserve to the user's filling.
    for (const char* options : {"resgid=100", "resuid=0x64"}) {
        CHECK_EQ(sys::truncate("users", MB), 0);
        disk.mount_afresh(options);
        CHECK_RANGE(fill_as_user(), 0, 2, "%s", options);
    }
    CHECK_EQ(sys::truncate("users", MB), 0);
    CHECK_EQ(fill_disk("roots"), -ENOSPC);
    fill_disk("rest");
    REQUIRE_EQ(figures().free_blocks, 0);

    // What fails for want of a block leaves no inode behind.
    u32 free_inodes = figures().free_files;
    CHECK_EQ(sys::mkdir("directory", 0755), -ENOSPC);
    CHECK_EQ(sys::symlink(std::string(100, 'x').c_str(), "link"), -ENOSPC);
    CHECK_EQ(figures().free_files, free_inodes);
    u32 made = 0;
    // Ends when the directory needs a new block for another 200-digit name; that failed create
    // must not cost an inode.
    while (try_open(formatted("%0200u", made), O_CREAT) == 0)
        ++made;
    CHECK_EQ(figures().free_files, free_inodes - made);
    CHECK_EQ(sys::rename("roots", formatted("%0200u", made)), -ENOSPC);

    // There is room for the two indirect blocks, but not for the data.
    CHECK_EQ(sys::truncate("users", MB - 2 * KB), 0);
    // Block 300 is past 12 + 256, so it needs three blocks in all and two are free. Both must come
    // back when the third fails.
    CHECK_EQ(write_at(descriptor{sys::creat("far", 0644)}, 300 * KB, "x"), -ENOSPC);
    CHECK_EQ(status_of("far").blocks, 0);
    CHECK_EQ(figures().free_blocks, 2);
    disk.hand_in("full of blocks");
}

TEST_CASE(inodes_run_out)
{
    volume disk{image::plain};
    for (u32 index = 0; index < plain::free_inodes; ++index)
        put_file(formatted("%u", index));
    CHECK_EQ(try_open("file", O_CREAT), -ENOSPC);
    CHECK_EQ(sys::mkdir("directory", 0755), -ENOSPC);
    CHECK_EQ(sys::unlink("7"), 0);
    CHECK_EQ(sys::mkdir("directory", 0755), 0);
    disk.hand_in("full of inodes");
}

TEST_CASE(groups_share_the_load)
{
    volume disk{image::grouped, ram_disk, "check=strict"};
    CHECK_EQ(figures().blocks, 3987);
    CHECK_EQ(sys::mkdir("a", 0755), 0);
    CHECK_EQ(sys::mkdir("b", 0755), 0);
    CHECK_EQ(status_of("a").inode_number, 65);
    CHECK_EQ(status_of("b").inode_number, 129);

    // Files overflow from group 2 into groups 3, 5 and 9, and in the end into all.
    u32 files = figures().free_files;
    for (u32 index = 0; index < files; ++index)
        put_file(formatted("a/%u", index), index == 0 ? "x" : "");
    // Group 2 has 32 inodes, one of them for a itself, so files 0 to 30 fit and 31 moves on;
    // groups 3 and 5 then take 32 each.
    for (auto [index, group] : {std::pair{0, 2}, {30, 2}, {31, 3}, {63, 5}, {95, 9}})
        CHECK_EQ((status_of(formatted("a/%u", index)).inode_number - 1) / 32, group, "%d", index);
    CHECK_EQ(block_of(descriptor{sys::open("a/0", O_RDONLY)}, 0) / 256, 2);

    // The average of free inodes is now 0, which a full group has too.
    CHECK_EQ(sys::unlink("a/40"), 0);
    CHECK_EQ(sys::mkdir("a/40", 0755), 0);
    CHECK_EQ(sys::mkdir("c", 0755), -ENOSPC);
    CHECK_EQ(sys::rmdir("a/40"), 0);

    // Takes the last inode again, under the name the removal loop will look for.
    CHECK_EQ(fill_disk("a/40"), -ENOSPC);
    CHECK_RANGE(figures().free_blocks, 0, 1);
    disk.mount_afresh("check=strict");
    for (u32 index = 0; index < files; ++index)
        CHECK_EQ(sys::unlink(formatted("a/%u", index)), 0);
    CHECK_EQ(sys::rmdir("a"), 0);
    CHECK_EQ(sys::rmdir("b"), 0);
    CHECK_EQ(figures().free_blocks, 3974);
    disk.hand_in("groups filled and emptied");
}

TEST_CASE(freed_metadata_spares_the_next_owner)
{
    volume disk{image::plain, slow_disk};
    CHECK_EQ(sys::mkdir("directory", 0755), 0);
    CHECK_EQ(sys::symlink(std::string(100, 'x').c_str(), "link"), 0);
    // 14 blocks exceed the 12 direct ones, so an indirect block is freed along with the directory
    // and link blocks.
    put_file("tree", noise(14 * KB, 1));
    CHECK_EQ(sys::rmdir("directory"), 0);
    CHECK_EQ(sys::unlink("link"), 0);
    CHECK_EQ(sys::unlink("tree"), 0);

    // The file goes to the disk first, and whatever is still dirty after it.
    std::string bytes = noise(20 * KB, 2);
    put_file("file", bytes);
    // Makes sure freed space is reused; an old buffer written late would land on the file.
    CHECK_EQ(block_of(descriptor{sys::open("file", O_RDONLY)}, 0), 82);
    CHECK_EQ(sys::fsync(descriptor{sys::open("file", O_RDONLY)}), 0);
    disk.expect_file("file", bytes);
    disk.hand_in("reused blocks");
}

TEST_CASE(a_shared_mapping_owns_no_blocks_beyond_the_end)
{
    volume disk{image::plain};
    {
        descriptor file{sys::open("file", O_RDWR | O_CREAT, 0644)};
        CHECK_EQ(sys::ftruncate(file, 100), 0);
        long page = sys::mmap(0, 4 * KB, PROT_WRITE, MAP_SHARED, file, 0);
        // Fills the whole page, of which only the first 100 bytes belong to the file: one 1 KB
        // block, or 2 sectors.
        memset(pointer_to(page), 'm', 4 * KB);
        CHECK_EQ(sys::munmap(page, 4 * KB), 0);
    }
    CHECK_EQ(status_of("file").blocks, 2);
    disk.expect_file("file", std::string(100, 'm'));
    disk.hand_in("mapped");
}

TEST_CASE(a_file_of_over_4_gb_keeps_its_size)
{
    volume disk{image::plain};
    put_file("huge", "text");
    u32 inode = plain::inode_at(status_of("huge").inode_number);
    // Unmounted first, so the cached inode can neither hide the patch nor be written over it.
    disk.unmount();
    // The size becomes 2^32 + 4, too large for the 32-bit status, which shows -1.
    disk.patch(disk_inode::size_high + inode, 1);

    disk.mount_afresh();
    CHECK_EQ(status_of("huge").size, -1);
    CHECK_EQ(try_open("huge", O_WRONLY), -EFBIG);
    CHECK_EQ(try_open("huge", O_RDONLY), 0);
    // Causes the inode to be written back; the low half of the size must still be 4 and not the -1
    // shown above.
    CHECK_EQ(sys::chmod("huge", 0600), 0);
    disk.mount_afresh();
    CHECK_EQ(disk.peek(disk_inode::size + inode), 4);

    CHECK_EQ(sys::truncate("huge", 3), 0);
    disk.expect_file("huge", "tex");
    disk.hand_in("no longer huge");
}
