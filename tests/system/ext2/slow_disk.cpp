// What only a disk that takes its time, or fails, can show.
// @before bash $HERE/disk.sh make
// @disk
// @module test_disk
// @after bash $HERE/disk.sh judge
// @seconds 120

#include "support/test_disk.h"
#include "volume.h"

#include <set>

namespace {

// The blocks of 1 KB that were transferred since the last call, and in how many requests.
struct traffic {
    traffic()
    {
        static test_disk::request_log log;
        REQUIRE_EQ(sys::ioctl(disk, test_disk::take_log, &log), 0);
        requests = log.count;
        // The count can exceed what the log has room for, so the span is capped; requests then
        // still has the full number, while the sets lack the blocks of the entries that did not
        // fit.
        for (auto [write, sector, count] :
             std::span{log.requests, std::min(log.count, log.capacity)}) {
            // Sectors have 512 bytes, so a request for 4 sectors from sector 166 covers blocks 83
            // and 84.
            for (u32 block = sector / 2; block < (sector + count) / 2; ++block)
                (write ? written : read).insert(block);
        }
    }

    static inline int disk; // kept open, because closing it would write all that is dirty
    u32 requests;
    std::set<u32> read, written;
};

// Must come before any other use of traffic, which needs the open descriptor. The record taken
// here is thrown away, so that the next one starts from this point.
void start_watching()
{
    traffic::disk = sys::open(slow_disk, O_RDONLY);
    traffic{};
}

// Holds for the plain image, where a block has 8 inodes of 128 bytes: inode 12 is at 5 * 1024 + 11
// * 128 = 6528, which is in block 6.
u32 table_block_of(const char* path)
{
    return plain::inode_at(status_of(path).inode_number) / KB;
}

// Reads the inode's record from the device, not through the file, so it also gives the indirect
// blocks, which FIBMAP does not. Slots 0 to 11 are direct.
u32 slot_of(const volume& disk, const char* path, u32 slot)
{
    return disk.peek(disk_inode::slot(slot) + plain::inode_at(status_of(path).inode_number));
}

// A block is two sectors, so block 3 becomes "disk fail 6 2". Several failures can be in force
// together, until "disk mend".
void fail_block(u32 block, const char* direction)
{
    simulator(formatted("disk fail %u 2 %s", block * 2, direction));
}

} // namespace

TEST_CASE(fsync_writes_all_of_a_file_and_of_a_directory)
{
    volume disk{image::plain, slow_disk};
    sys::mkdir("d", 0755);
    // A record takes 8 + 240 bytes. Four of them fit into the first block beside "." and "..", and
    // the fifth needs a second block, hence the two slots checked below.
    for (int index = 0; index < 5; ++index)
        sys::symlink("x", formatted("d/%0240d", index));
    descriptor file{sys::creat("file", 0644)};
    // One block at each depth of the tree: direct, then the first behind the single, double and
    // triple indirect blocks (12 + 256 + 65536 = 65804 KB). That makes 4 data blocks and 1 + 2 + 3
    // indirect ones.
    for (u32 offset : {0U, 12U << 10, 268U << 10, 67'383'296U})
        write_at(file, offset, "x");

    start_watching();
    CHECK_EQ(sys::fsync(file), 0);
    traffic of_file;
    // The status counts units of 512 bytes, hence the division. The one block more is that of the
    // inode table.
    CHECK_EQ(of_file.written.size(), status_of("file").blocks / 2 + 1);
    CHECK(of_file.written.contains(table_block_of("file")));

    CHECK_EQ(sys::fsync(descriptor{sys::open("d", O_RDONLY)}), 0);
    traffic of_directory;
    CHECK(of_directory.written ==
          (std::set{table_block_of("d"), slot_of(disk, "d", 0), slot_of(disk, "d", 1)}));
}

TEST_CASE(fsync_reports_every_write_that_fails)
{
    volume disk{image::plain, slow_disk};
    descriptor file{sys::creat("file", 0644)}, root{sys::open(".", O_RDONLY)};
    // File block 268 is the first in the double-indirect tree, so the write creates both levels:
    // top, and below as its first entry.
    u32 next = 268 * KB;
    write_at(file, next, "x");
    sys::sync();
    u32 top = slot_of(disk, "file", disk_inode::double_indirect);
    u32 below = disk.peek({top * KB, 4});

    auto fails_at = [&](u32 block, int synced) {
        fail_block(block, "write");
        CHECK_EQ(sys::fsync(synced), -EIO, "block %u", block);
        simulator("disk mend");
        // With the disk mended, this writes what is still dirty, so that the next step starts from
        // its own changes.
        sys::sync();
    };
    write_at(file, next, "y");
    fails_at(block_of(file, 268), file);
    // Block 269 is new and needs an entry in the existing lower block, so that one becomes dirty.
    write_at(file, next += KB, "y");
    fails_at(below, file);
    // Block 525 lies 257 blocks into the tree, past the 256 of the first lower block. A second one
    // is needed, and its entry changes top.
    write_at(file, next += 256 * KB, "y");
    fails_at(top, file);
    fails_at(table_block_of("file"), file);
    CHECK_CONTAINS(kernel_log(), "IO error syncing ext2 inode [");
    put_file("other");
    fails_at(slot_of(disk, ".", 0), root);
}

TEST_CASE(a_synchronous_mount_waits_for_its_metadata)
{
    volume disk{volume::unmounted{}, image::plain, slow_disk};
    disk.mount_afresh(nullptr, MS_SYNCHRONOUS);
    u32 root_block = slot_of(disk, ".", 0);
    start_watching();
    {
        descriptor file{sys::creat("file", 0644)};
        CHECK(traffic{}.written == (std::set{plain::inode_bitmap, root_block}));
        // File block 12 needs the indirect block, which is allocated just before it, hence the - 1
        // below. The data block itself is not in the expected set: the mount waits for metadata,
        // not for data.
        write_at(file, 12 * KB, "x");
        CHECK(traffic{}.written ==
              (std::set{plain::block_bitmap, table_block_of("file"), block_of(file, 12) - 1}));
    }
    // Has to be looked up while the name exists. The descriptor is closed by now, so the unlink
    // itself frees the inode and its blocks.
    u32 table_block = table_block_of("file");
    sys::unlink("file");
    CHECK(traffic{}.written ==
          (std::set{root_block, table_block, plain::block_bitmap, plain::inode_bitmap}));
    disk.hand_in("synchronous");
}

TEST_CASE(a_freed_block_is_not_written)
{
    volume disk{image::plain, slow_disk};
    // The plain image has 2048 blocks with 1966 free, which leaves 82 in use, numbers 0 to 81.
    constexpr u32 first_free = 82;
    sys::mkdir("directory", 0755);
    // A target of 100 bytes is too long for the 60 bytes in the inode, so it gets a block of its
    // own. With the directory's block and the tree's indirect block, several kinds of dirty block
    // are about to be freed.
    sys::symlink(std::string(100, 'x').c_str(), "link");
    put_file("tree", noise(14 * KB, 1));
    start_watching();
    CHECK_EQ(sys::rmdir("directory"), 0);
    CHECK_EQ(sys::unlink("link"), 0);
    CHECK_EQ(sys::unlink("tree"), 0);
    sys::sync();
    // The set is sorted, so its last element is the highest block written. Anything from 82 up
    // would be a block that was freed before the sync.
    CHECK_RANGE(*traffic{}.written.rbegin(), 1, first_free - 1);
}

TEST_CASE(directories_are_read_ahead)
{
    volume disk{image::plain, slow_disk};
    for (int index = 0; index < 40; ++index)
        sys::symlink("x", formatted("lost+found/%0240d", index));

    disk.mount_afresh();
    // Brings the directory's inode into memory, so that the search below is charged with the
    // directory's blocks alone.
    status_of("lost+found");
    start_watching();
    CHECK_EQ(try_open("lost+found/missing", O_RDONLY), -ENOENT);
    traffic search;
    // A name that is missing makes the search go through the whole directory, including the blocks
    // that the 40 names, four to a block, do not fill.
    CHECK_EQ(search.read.size(), 12);
    CHECK_EQ(search.requests, 2);

    disk.mount_afresh();
    descriptor directory{sys::open("lost+found", O_RDONLY)};
    traffic{};
    next_names(directory);
    next_names(directory);
    // Two calls with room for 4 KB each cannot return this much, so part of it was read ahead.
    CHECK_RANGE(traffic{}.read.size(), 9, 10);
}

TEST_CASE(a_read_that_fails_is_an_error_and_costs_no_data)
{
    volume disk{image::plain, slow_disk};
    std::string bytes = noise(20 * KB, 1);
    put_file("file", bytes);
    sys::mkdir("d", 0755);
    put_file("d/inner");
    disk.mount_afresh();
    u32 indirect = slot_of(disk, "file", disk_inode::single_indirect);
    u32 names = slot_of(disk, "d", 0);
    // Finding the two slots has filled the caches again. Without another fresh mount, the reads
    // below might not reach the disk.
    disk.mount_afresh();

    fail_block(indirect, "read");
    fail_block(names, "read");
    {
        descriptor file{sys::open("file", O_RDWR)};
        char byte;
        // Blocks 12 and 13 are both found through the indirect block, so reading and writing each
        // depend on it.
        CHECK_EQ(sys::pread(file, &byte, 1, 12 * KB), -EIO);
        CHECK_EQ(write_at(file, 13 * KB, "x"), -EIO);
        // The name exists but cannot be seen. O_CREAT must not take the failed search for a
        // missing name and add a second one.
        CHECK_EQ(try_open("d/inner", O_CREAT), -EIO);
        // The buffer is borrowed from bytes, so the comparison below also relies on the failing
        // call leaving it alone.
        CHECK_EQ(sys::getdents(descriptor{sys::open("d", O_RDONLY)}, bytes.data(), KB), -EIO);
    }
    simulator("disk mend");
    CHECK_EQ(try_open("d/inner", O_RDONLY), 0);
    CHECK(contents_of("file") == bytes);

    // The bitmaps must not be read by the mount, or the failures set below would come too late to
    // meet the first allocation.
    disk.mount_afresh("nocheck");
    CHECK_EQ(try_open("file", O_RDONLY), 0);
    fail_block(plain::block_bitmap, "read");
    fail_block(plain::inode_bitmap, "read");
    CHECK_EQ(try_open("new", O_CREAT), -EIO);
    // The file has blocks 0 to 19, so this write has to allocate one.
    CHECK_EQ(write_at(descriptor{sys::open("file", O_WRONLY)}, 20 * KB, "x"), -EIO);
    CHECK_CONTAINS(kernel_log(), "Cannot read block bitmap - block_group = 0, block_bitmap = 3");
    simulator("disk mend");
    put_file("new", "x");
    disk.unmount();

    // Drops the device's cached blocks; otherwise the mount could find the group descriptors in
    // memory and never meet the failure.
    CHECK_EQ(sys::ioctl(descriptor{sys::open(slow_disk, O_RDONLY)}, block_ioctl::flush), 0);
    fail_block(group::start / KB, "read");
    CHECK_EQ(disk.mount(), -EINVAL);
    CHECK_CONTAINS(kernel_log(), "EXT2-fs: unable to read group descriptors");
    simulator("disk mend");

    // The errors were provoked, so their traces are removed: the state in the superblock, and the
    // log, in which hand_in accepts no mention of EXT2-fs.
    disk.patch(super::state, super::valid);
    clear_kernel_log();
    disk.expect_file("file", bytes);
    disk.hand_in("after failed reads");
}

TEST_CASE(a_real_time_truncation_lets_a_reader_leave_the_tree)
{
    volume disk{image::plain, slow_disk};
    put_file("file", noise(13 * KB, 1));
    disk.mount_afresh();
    descriptor file{sys::open("file", O_RDWR)};

    // Both wait for the same read of the indirect block, and the reader is the last to run.
    simulator("disk latency 50ms");
    pid_t reader = spawn([&] { block_of(file, 12); });
    // Lets the reader get as far as waiting for the disk before the truncation joins it.
    sleep_ms(1);
    CHECK_EQ(in_child([&] {
                 scheduling_parameters urgent = {1};
                 REQUIRE_EQ(sys::sched_setscheduler(0, SCHED_FIFO, &urgent), 0);
                 return sys::ftruncate(file, 0);
             }),
             0);
    CHECK_EQ(wait_for(reader), 0);
    // The reader may get either answer for block 12, so its result is not checked. What counts is
    // that it ends and that no block stays with the file.
    CHECK_EQ(status_of("file").blocks, 0);
    simulator("disk latency 200us");
}

TEST_CASE(a_truncation_leaves_an_indirect_block_alone_while_it_is_written)
{
    volume disk{image::plain, slow_disk};
    put_file("file", noise(20 * KB, 1));
    {
        descriptor file{sys::open("file", O_RDWR)};
        sys::sync();
        CHECK_EQ(sys::ftruncate(file, 19 * KB), 0); // only the indirect block and the bitmap change

        simulator("disk stall");
        pid_t syncer = spawn([] { sys::sync(); });
        sleep_ms(10);
        pid_t cutter = spawn([&] { return sys::ftruncate(file, 13 * KB); });
        sleep_ms(10);
        // Zero means that the child is still running: it waits for the stalled write before it
        // clears entries.
        CHECK_EQ(sys::waitpid(cutter, nullptr, WNOHANG), 0);
        CHECK(block_of(file, 15) != 0);

        simulator("disk resume");
        CHECK_EQ(wait_for(cutter), 0);
        CHECK_EQ(wait_for(syncer), 0);
        CHECK_EQ(block_of(file, 15), 0);
        // 13 KB keeps blocks 0 to 12, so the first entry of the indirect block has to survive.
        CHECK(block_of(file, 12) != 0);
    }
    disk.hand_in("cut while written");
}

TEST_CASE(a_truncation_leaves_the_parent_of_an_indirect_block_alone_while_it_is_written)
{
    constexpr u32 second_tree = 12 + 256 * 2; // the first file block under the second entry
    volume disk{image::plain, slow_disk};
    put_file("file", noise(800 * KB, 2));
    {
        descriptor file{sys::open("file", O_RDWR)};
        sys::sync();
        // The double-indirect tree starts at block 268 with 256 blocks to an entry, so the third
        // entry starts at 268 + 512 = 780. Clearing it makes the parent dirty for the sync below.
        CHECK_EQ(sys::ftruncate(file, 780 * KB), 0); // empties the third entry of the parent
        field second_entry{slot_of(disk, "file", disk_inode::double_indirect) * KB + 4, 4};
        u32 second_tree_block = disk.peek(second_entry);

        simulator("disk stall");
        pid_t syncer = spawn([] { sys::sync(); });
        sleep_ms(10);
        // Cutting at block 524 frees everything under the second entry, so the parent itself has
        // to change.
        pid_t cutter = spawn([&] { return sys::ftruncate(file, second_tree * KB); });
        sleep_ms(10);
        CHECK_EQ(sys::waitpid(cutter, nullptr, WNOHANG), 0);
        CHECK_EQ(disk.peek(second_entry), second_tree_block);

        simulator("disk resume");
        CHECK_EQ(wait_for(cutter), 0);
        CHECK_EQ(wait_for(syncer), 0);
        CHECK_EQ(disk.peek(second_entry), 0);
    }
    disk.hand_in("cut under a parent that was written");
}

// On a synchronous mount every allocation sleeps, with other tasks at work on the same file.
TEST_CASE(appenders_do_not_overwrite_each_other)
{
    constexpr int writers = 3, pieces = 20;
    // Not a multiple of the block size, so pieces of different writers meet within a block.
    constexpr size_t piece = 1500;
    volume disk{volume::unmounted{}, image::plain, slow_disk};
    disk.mount_afresh(nullptr, MS_SYNCHRONOUS);
    for (int writer = 0; writer < writers; ++writer) {
        spawn([&] {
            descriptor file{sys::open("log", O_WRONLY | O_CREAT | O_APPEND, 0644)};
            for (int round = 0; round < pieces; ++round)
                sys::write(file, std::string(piece, 'a' + writer).data(), piece);
        });
    }
    while (sys::waitpid(-1, nullptr, 0) > 0) {
    }
    std::string log = contents_of("log");
    // An append that landed on another would leave one letter short of its 20 * 1500 = 30000
    // bytes.
    for (int writer = 0; writer < writers; ++writer)
        CHECK_EQ(std::ranges::count(log, 'a' + writer), pieces * piece);
    disk.hand_in("appended");
}

TEST_CASE(readers_writers_and_truncations_share_a_file)
{
    // Blocks are 1 KB here, so offsets reach past 524 KB, into the second entry of the
    // double-indirect tree.
    constexpr u32 reach = 600 * KB;
    volume disk{volume::unmounted{}, image::grouped, slow_disk};
    disk.mount_afresh(nullptr, MS_SYNCHRONOUS);
    auto keep_doing = [](u32 seed, const char* path, auto action) {
        return spawn([&] {
            descriptor file{sys::open(path, O_RDWR | O_CREAT, 0644)};
            random_numbers numbers{seed};
            for (long end = ticks() + 3 * ticks_per_second; ticks() < end;)
                action(file, numbers.below(reach));
        });
    };
    auto write = [](char mark) {
        return
            [=](int file, u32 at) { CHECK_EQ(write_at(file, at, std::string(5000, mark)), 5000); };
    };
    auto cut = [](int file, u32 at) {
        CHECK_EQ(sys::ftruncate(file, at), 0);
        sleep_ms(1);
    };
    // Zeros are allowed because writes beyond the end leave holes. The mark of the other file
    // would mean that a block freed by one was shown in the other.
    auto only = [](char mark, std::string_view bytes) {
        return std::ranges::all_of(bytes, [=](char byte) { return byte == 0 || byte == mark; });
    };
    // A read that ends early passes as well, since the rest of the buffer keeps its zeros.
    auto read = [&](int file, u32 at) {
        std::string bytes(9000, 0);
        CHECK(sys::pread(file, bytes.data(), bytes.size(), at) >= 0 && only('s', bytes));
        sys::sched_yield();
    };
    // Each store has a child of its own, whose status is ignored: a cut may leave the page beyond
    // the end, and then the store kills the child and not the loop.
    auto store = [](int file, u32 at) {
        in_child([&] {
            long page = sys::mmap(0, 4 * KB, PROT_WRITE, MAP_SHARED, file, align_down(at, 4 * KB));
            *pointer_to<char>(page) = 's'; // fatal beyond the end
        });
    };
    // Building the list starts all seven tasks before the first is waited for, so they run at the
    // same time.
    for (pid_t child : {keep_doing(1, "shared", write('s')), keep_doing(2, "shared", write('s')),
                        keep_doing(3, "shared", cut), keep_doing(4, "shared", read),
                        keep_doing(5, "shared", store), keep_doing(6, "rival", write('r')),
                        keep_doing(7, "rival", cut)})
        CHECK_EQ(wait_for(child), 0);

    for (auto [path, mark] : {std::pair{"shared", 's'}, {"rival", 'r'}}) {
        std::string bytes = contents_of(path);
        CHECK(only(mark, bytes), "%s", path);
        disk.expect_file(path, bytes);
    }
    disk.hand_in("shared file");
}
