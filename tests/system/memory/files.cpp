// Files through the page cache: reading ahead, writing, mapping, truncating and sending them.
// @ram 16
// @before mke2fs -q -F -t ext2 -r 0 -b 1024 -N 64 disk.img 32768
// @disk
// @module test_disk

#include "support/memory.h"

namespace {

constexpr const char* path = "/mnt/file";

void mount_disk()
{
    REQUIRE_EQ(sys::mount("/dev/hda", "/mnt", "ext2", 0, nullptr), 0);
}

// Afterwards nothing of the file is cached.
void remount()
{
    REQUIRE_EQ(sys::umount("/mnt"), 0);
    mount_disk();
}

// Unlinking first makes a new inode, so mappings and descriptors of the previous file do not see
// this one.
void make_file(size_t size, u32 seed)
{
    char* contents = map_stamped(size, seed);
    sys::unlink(path);
    REQUIRE_EQ(write_file(path, {contents, size}), 0);
    sys::munmap(contents, size);
}

bool file_has_stamp(size_t size, u32 seed, const char* name = path)
{
    char* contents = map_anonymous(size);
    bool good =
        CHECK_EQ(read_file(name, {contents, size}), size) && pages_have_stamp(contents, size, seed);
    sys::munmap(contents, size);
    return good;
}

// The mapping holds the file open by itself, so it does not depend on the descriptor after the
// return.
char* map_file(size_t size, unsigned type)
{
    descriptor file{sys::open(path, O_RDWR)};
    long address = sys::mmap(0, size, read_write, type, file, 0);
    REQUIRE(address > 0);
    return pointer_to<char>(address);
}

long size_of(int file)
{
    return sys::lseek(file, 0, SEEK_END);
}

void fail_disk(const char* direction)
{
    char line[40];
    bounded_writer{line}.print("disk fail 0 65536 %s", direction);
    simulator(line);
}

volatile int size_signals;

} // namespace

TEST_CASE(mount_the_disk)
{
    // The mount outlives this test and the later ones work in it, so this one has to come first.
    REQUIRE_EQ(load_module("test_disk"), 0);
    mount_disk();
}

// Single words, so that nothing else pushes a stale line out of the processor's cache; and at two
// addresses, since only one of two neighbouring pages has the kernel's cache colour.
TEST_CASE(mappings_reads_and_writes_see_each_other)
{
    make_file(page_size, 1);
    descriptor file{sys::open(path, O_RDWR)};
    for (address_t address : {0x50000000, 0x50001000}) {
        REQUIRE_EQ(sys::mmap(address, page_size, read_write, MAP_SHARED | MAP_FIXED, file, 0),
                   address);
        for (u32 offset = 0; offset < page_size; offset += 256) {
            volatile u32& mapped = *pointer_to<u32>(address + offset);
            // This load brings the old line into the cache, and the complement is certain to
            // differ from it, so a stale line cannot pass for the new word.
            u32 word = ~mapped;
            sys::pwrite(file, &word, sizeof word, offset);
            CHECK_EQ(u32{mapped}, word);
            mapped = address + offset;
            sys::pread(file, &word, sizeof word, offset);
            CHECK_EQ(word, address + offset);
        }

        CHECK_EQ(in_child([&] { stamp_pages(pointer_to<char>(address), page_size, address); }), 0);
        CHECK(pages_have_stamp(pointer_to<char>(address), page_size, address));
        sys::munmap(address, page_size);
    }
}

TEST_CASE(only_shared_stores_reach_the_disk)
{
    constexpr size_t size = 3 * page_size;
    make_file(size, 1);
    const struct {
        unsigned type;
        int sync_flags; // or -1 to leave it to the exit
        bool saved;
    } rows[] = {
        {MAP_SHARED, MS_ASYNC, true},
        {MAP_SHARED, MS_ASYNC | MS_INVALIDATE, true},
        {MAP_SHARED, -1, true},
        {MAP_PRIVATE, MS_ASYNC, false},
    };
    u32 on_disk = 1;
    for (const auto& row : rows) {
        u32 seed = on_disk + 1;
        // This runs in a child because its exit removes the mapping; one left over would keep /mnt
        // busy in remount(). For the row with -1 that exit is also what hands the stores to the
        // file.
        in_child([&] {
            char* memory = map_file(size, row.type);
            stamp_pages(memory, size, seed);
            if (row.sync_flags < 0)
                return;
            CHECK_EQ(sys::msync(memory, size, row.sync_flags), 0);
            // Counted after msync, so it is fdatasync that must write the blocks: MS_ASYNC has to
            // have made the stores known to the file. The private row is exempt.
            long writes = simulator("get disk.writes");
            sys::fdatasync(descriptor{sys::open(path, O_RDWR)});
            CHECK(simulator("get disk.writes") > writes || !row.saved);
            CHECK(pages_have_stamp(memory, size, seed));
        });
        remount();
        // Seeds 2, 3 and 4 reach the disk in turn. The private row stamps 5, so 4 must still be
        // there.
        on_disk = row.saved ? seed : on_disk;
        CHECK(file_has_stamp(size, on_disk), "row %d", &row - rows);
    }
}

TEST_CASE(msync_reports_bad_arguments_and_holes)
{
    make_file(3 * page_size, 1);
    char* memory = map_file(3 * page_size, MAP_SHARED);
    sys::munmap(memory + page_size, page_size);
    CHECK_EQ(sys::msync(memory, page_size, 4), -EINVAL);
    CHECK_EQ(sys::msync(memory + 1, page_size, MS_ASYNC), -EINVAL);
    CHECK_EQ(sys::msync(memory, 3 * page_size, MS_ASYNC), -EFAULT);
}

TEST_CASE(truncation_reaches_every_mapping)
{
    constexpr size_t size = 3 * page_size;
    // The cut falls 904 bytes into the second page, so that page is kept in part and the third one
    // goes.
    constexpr size_t kept = 5000;
    make_file(size, 1);
    char* shared = map_file(size, MAP_SHARED);
    char* copied = map_file(size, MAP_PRIVATE);
    memset(shared, 'a', size);
    memset(copied, 'b', size);

    REQUIRE_EQ(sys::truncate(path, kept), 0);
    for (char* memory : {shared, copied}) {
        CHECK_EQ(memory[kept - 1], memory == shared ? 'a' : 'b');
        for (size_t offset = kept; offset < 2 * page_size; ++offset)
            REQUIRE_EQ(memory[offset], 0, "at %u", offset);
    }
    CHECK_EQ(signal_on_load(shared + 2 * page_size), SIGBUS);
    // Past the end of the file the private mapping yields zeros where the shared one gets a
    // signal.
    CHECK_EQ(copied[2 * page_size], 0);
}

// Writing such a store back is an error, and reclaim would answer that with SIGBUS.
TEST_CASE(stores_beyond_the_cut_are_gone_before_a_truncation_waits)
{
    make_file(2 * page_size, 1);
    char* last_page = map_file(2 * page_size, MAP_SHARED) + page_size;
    stamp_pages(last_page, page_size, 2);
    pid_t writer = spawn([&] {
        descriptor file{sys::open(path, O_RDWR)};
        simulator("disk stall; after 200ms disk resume");
        // Sends dirty buffers to the stalled disk, which gives the truncation something to wait
        // for.
        sys::bdflush(1, 0);
        return sys::ftruncate(file, 0);
    });
    // 100 ms lies between the start of the stall and its end at 200 ms, so msync runs while the
    // truncation waits. It finds nothing to write if the page has left the mapping by then.
    sleep_ms(100);
    CHECK_EQ(sys::msync(last_page, page_size, MS_ASYNC), 0);
    CHECK_EQ(wait_for(writer), 0);
}

TEST_CASE(truncating_a_device_leaves_its_mappings_alone)
{
    descriptor zero{sys::open("/dev/zero", O_RDWR)};
    auto memory = pointer_to<char>(sys::mmap(0, page_size, read_write, MAP_PRIVATE, zero, 0));
    stamp_pages(memory, page_size, 1);
    sys::ftruncate(zero, 0);
    CHECK(pages_have_stamp(memory, page_size, 1));
}

TEST_CASE(a_page_can_be_written_from_its_own_untouched_mapping)
{
    make_file(2 * page_size, 1);
    // Without the cached pages, copying from the mapping faults on the very page that is being
    // written. A kernel that kept it locked during the copy would wait for itself.
    remount();
    descriptor file{sys::open(path, O_RDWR)};
    CHECK_EQ(sys::write(file, map_file(2 * page_size, MAP_SHARED), 2 * page_size), 2 * page_size);
    CHECK(file_has_stamp(2 * page_size, 1));
}

TEST_CASE(writes_that_fail_change_nothing)
{
    make_file(page_size, 1);
    descriptor file{sys::open(path, O_RDWR)};
    CHECK_EQ(sys::pwrite(file, bad_pointer(), 2 * KB, 0), -EFAULT);
    // A write beyond the end that copies nothing must not lengthen the file, nor may one of no
    // bytes.
    CHECK_EQ(sys::pwrite(file, bad_pointer(), 1, 3 * page_size), -EFAULT);
    CHECK_EQ(sys::pwrite(file, "", 0, 3 * page_size), 0);
    CHECK_EQ(size_of(file), page_size);
    CHECK(file_has_stamp(page_size, 1));

    char* buffer = map_anonymous(2 * page_size);
    sys::munmap(buffer + page_size, page_size);
    // 1 KB fits before the unmapped page, so the read is short; -EFAULT is for the case that not a
    // byte could be stored.
    CHECK_EQ(sys::pread(file, buffer + page_size - KB, page_size, 0), KB);
    CHECK_EQ(sys::pread(file, bad_pointer(), 1, 0), -EFAULT);
    // Cut to 32 bits this offset would be 0, and the read would return 1.
    CHECK_EQ(sys::pread(file, buffer, 1, s64{1} << 32), 0);
}

TEST_CASE(the_size_limit_cuts_writes)
{
    descriptor file{sys::creat(path, 0600)};
    // The default action of SIGXFSZ would end the test.
    handle_signal(SIGXFSZ, [](int) { size_signals = size_signals + 1; });
    set_limit(RLIMIT_FSIZE, 10000);
    char* data = map_anonymous(page_size);
    // 10000 - 8192 = 1808 bytes fit. The signal comes for this shortened write too, which is why
    // two are counted.
    CHECK_EQ(sys::pwrite(file, data, page_size, 8192), 1808);
    CHECK_EQ(sys::pwrite(file, data, 1, 10000), -EFBIG);
    CHECK_EQ(size_signals, 2);
}

TEST_CASE(sendfile_copies_from_either_position)
{
    constexpr size_t size = 5 * page_size;
    constexpr s32 head = 5000;
    make_file(size, 1);
    descriptor input{sys::open(path, O_RDONLY)};
    descriptor output{sys::creat("/mnt/copy", 0600)};
    s32 offset = head;
    // Without an offset the input's own position is used and moves on to 5000. With one, that
    // variable advances to 20480 instead and the position stays; of the 20480 bytes asked for,
    // 15480 are left.
    CHECK_EQ(sys::sendfile(output, input, nullptr, head), head);
    CHECK_EQ(sys::sendfile(output, input, &offset, size), size - head);
    CHECK_EQ(offset, size);
    CHECK_EQ(sys::lseek(input, 0, SEEK_CUR), head);
    CHECK(file_has_stamp(size, 1, "/mnt/copy"));

    CHECK_EQ(sys::sendfile(input, input, nullptr, 1), -EBADF);
    CHECK_EQ(sys::sendfile(output, output, nullptr, 1), -EBADF);
    CHECK_EQ(sys::sendfile(output, input, bad_pointer<s32>(), 1), -EFAULT);
    CHECK_EQ(sys::sendfile(output, descriptor{sys::open("/dev/zero", O_RDONLY)}, nullptr, 1),
             -EINVAL);
    CHECK_EQ(sys::sendfile(descriptor{sys::open("/dev/full", O_WRONLY)}, input, nullptr, 1),
             -ENOSPC);
}

TEST_CASE(sequential_readers_are_read_ahead_of)
{
    constexpr long limit = 72; // KB
    make_file(MB, 1);
    remount();
    char* buffer = map_stamped(page_size, 0);
    descriptor file{sys::open(path, O_RDONLY)};
    auto newly_cached = [&](size_t bytes) {
        long before = memory_figure("Cached:");
        CHECK_EQ(sys::read(file, buffer, bytes), bytes);
        return memory_figure("Cached:") - before;
    };
    // What the measuring itself brings into the cache on its first run is kept out of the next
    // figure.
    newly_cached(0);
    CHECK_EQ(newly_cached(100), 4);

    long previous = 0;
    for (int page = 0; page < 200; ++page) {
        // A step of 0 means that the page had been read ahead. Otherwise the batch must exceed the
        // last one until 72 KB are reached: after 16 KB, 17 to 76 are accepted. A step of 76 is
        // remembered as 72, so that the next may be 72 again.
        if (long step = newly_cached(page_size)) {
            CHECK_RANGE(step, previous + (previous < limit), limit + 4);
            previous = std::min(step, limit);
        }
    }
    CHECK_EQ(previous, limit);

    // A fault reads the aligned cluster around it.
    long before = memory_figure("Cached:");
    // The fault is on page 254, counted from 0, which the reads above have not reached. Clusters
    // are four pages, so 252 to 255 come in, 16 KB.
    CHECK_EQ(signal_on_load(map_file(MB, MAP_PRIVATE) + MB - 2 * page_size), 0);
    CHECK_EQ(memory_figure("Cached:") - before, 4 * 4);
}

TEST_CASE(read_errors_are_reported_and_not_remembered)
{
    make_file(page_size, 1);
    remount();
    descriptor file{sys::open(path, O_RDONLY)};
    char* memory = map_file(page_size, MAP_PRIVATE);
    char byte;

    fail_disk("read");
    CHECK_EQ(sys::read(file, &byte, 1), -EIO);
    CHECK_EQ(signal_on_load(memory), SIGBUS);
    simulator("disk mend");
    // The page that failed must be read again now, through the same mapping.
    CHECK(pages_have_stamp(memory, page_size, 1));
}

TEST_CASE(a_mapping_larger_than_memory_is_written_by_reclaim)
{
    constexpr size_t size = 20 * MB;
    sys::unlink(path);
    REQUIRE_EQ(sys::ftruncate(descriptor{sys::creat(path, 0600)}, size), 0);
    // These are 20 MB of stores on a 16 MB machine, so dirty pages have to go to the file while
    // the child is still running.
    in_child([] { stamp_pages(map_file(size, MAP_SHARED), size, 1); });
    remount();
    CHECK(pages_have_stamp(map_file(size, MAP_SHARED), size, 1));
}

TEST_CASE(stores_that_find_no_room_on_the_disk_are_reported)
{
    constexpr size_t size = 40 * MB;
    set_limit(RLIMIT_CORE, 0);
    REQUIRE_EQ(sys::ftruncate(descriptor{sys::open(path, O_WRONLY | O_CREAT, 0600)}, 2 * size), 0);
    char* memory = map_file(2 * size, MAP_SHARED);
    // The upper 40 MB of the file are a hole on a disk of 32 MB, so blocks run out when reclaim
    // writes the pages.
    CHECK_EQ(in_child([&] { stamp_pages(memory + size, size, 1); }), SIGBUS);

    // Of several failures the first is reported.
    char* last_pages = memory + 2 * size - 2 * page_size;
    stamp_pages(last_pages, 2 * page_size, 1);
    CHECK_EQ(sys::msync(last_pages, 2 * page_size, MS_ASYNC), -ENOSPC);
}
