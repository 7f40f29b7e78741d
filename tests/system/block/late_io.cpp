// Transfers that take time and can fail: merging, flushing, and errors on their way to the caller.
// @before mkdir tree && seq 10000 >tree/file && mke2fs -q -F -t ext2 -r 0 -b 1024 -d tree disk.img 1M
// @before truncate -s 8M disk.img
// @disk
// @module test_disk
// @seconds 120
// @expect hda: unknown partition table
// @expect end_request: I/O error, dev 03:00 (hd), sector 4098

#include "disks.h"
#include "support/test_disk.h"

namespace {

// Beyond the file system.
constexpr size_t raw_area = 2 * MB;
// This is 2 MB / 512 = 4096. requests() subtracts it, so expected logs count sectors from 0, two
// for each block of 1 KB.
constexpr u32 raw_sector = raw_area / 512;

// Takes a block's index in the file and stores its place on the disk in the same word.
constexpr unsigned map_file_block = 0x20000001;

// Parameters are read by even bdflush functions and set by the odd ones after them: index 5 is
// read by 12 and set by 13.
constexpr int get_parameter(int index)
{
    return 2 + 2 * index;
}

constexpr int set_parameter(int index)
{
    return get_parameter(index) + 1;
}

// With nothing cached and nothing logged.
struct cold_disk : descriptor {
    explicit cold_disk(u32 flags = 0) : descriptor(sys::open("/dev/hda", O_RDWR | flags))
    {
        // Later reads must come from the disk. The log is emptied after the flush, so that what
        // the flush itself wrote is not counted.
        REQUIRE_EQ(sys::ioctl(*this, block_ioctl::flush), 0);
        requests();
    }

    // Runs for a temporary cold_disk{} too, so a failure set before one is gone after that
    // statement.
    ~cold_disk() { simulator("disk mend"); }

    // Since the last call, as "w0+4 r8+2", in sectors from the start of the raw area.
    std::string requests() const
    {
        static test_disk::request_log log;
        sys::ioctl(*this, test_disk::take_log, &log);
        std::string text;
        for (auto request : std::span{log.requests, std::min(log.count, log.capacity)})
            text += formatted(" %c%d+%d", request.write ? 'w' : 'r', request.sector - raw_sector,
                              request.count)
                        .c_str();
        // Each request was added with a blank before it. An empty text has none to drop, and
        // substr(1) would throw.
        return text.empty() ? text : text.substr(1);
    }
};

struct mounted_file : descriptor {
    mounted_file() : descriptor(mount_and_open()) {}

    ~mounted_file()
    {
        // Mending comes first so that unmounting can write what is left, and closing before
        // umount, which an open file would make fail.
        simulator("disk mend");
        sys::close(*this);
        CHECK_EQ(sys::umount("/mnt"), 0);
    }

    static long mount_and_open()
    {
        REQUIRE_EQ(sys::mount("/dev/hda", "/mnt", "ext2", MS_MAGIC, nullptr), 0);
        return sys::open("/mnt/file", O_RDWR);
    }

    void fail_block(int block, const char* direction) const
    {
        REQUIRE_EQ(sys::ioctl(*this, map_file_block, &block), 0);
        simulator(formatted("disk fail %d 1 %s", 2 * block, direction));
    }
};

} // namespace

TEST_CASE(load)
{
    REQUIRE_EQ(load_module("test_disk"), 0);
}

TEST_CASE(writes_are_sorted_and_merged)
{
    cold_disk disk;
    for (int block : {9, 0, 8, 1, 5, 20, 3, 4})
        write_at(disk, raw_area + block * KB, pattern(KB, block + 1));
    CHECK_EQ(disk.requests(), "");
    CHECK_EQ(sys::fsync(disk), 0);
    // Neighbours merge whatever order they were written in: blocks 3, 4 and 5 become sectors 6 to
    // 11, "w6+6".
    CHECK_EQ(disk.requests(), "w0+4 w6+6 w16+4 w40+2");

    write_at(disk, raw_area, pattern(200 * KB, 1));
    CHECK_EQ(sys::fsync(disk), 0);
    // 200 KB are 400 sectors, which are split where a request reaches 244.
    CHECK_EQ(disk.requests(), "w0+244 w244+156");
}

TEST_CASE(only_sequential_use_reads_ahead)
{
    cold_disk disk;
    char bytes[KB];
    sys::lseek(disk, raw_area, SEEK_SET);
    sys::read(disk, bytes, KB);
    sys::read(disk, bytes, KB);
    CHECK_EQ(disk.requests(), "r0+2 r2+8");

    sys::lseek(disk, raw_area + 50 * KB, SEEK_SET);
    sys::write(disk, bytes, KB);
    sys::write(disk, bytes, 10);
    // The whole block at sector 100 is replaced without a read. The 10 bytes change only part of
    // the next, which must be read first, and the block after it comes along.
    CHECK_EQ(disk.requests(), "r102+4");
}

TEST_CASE(a_failed_read_stops_at_its_block)
{
    cold_disk disk;
    char byte;
    // Sector 3 is the second half of block 1, so block 0 is all that the long read can give.
    simulator(formatted("disk fail %d 1 read", raw_sector + 3));
    CHECK_EQ(read_at(disk, raw_area, 4 * KB).size(), KB);
    CHECK_EQ(sys::pread(disk, &byte, 1, raw_area + KB), -EIO);
    CHECK_EQ(read_at(disk, raw_area + 2 * KB, KB).size(), KB);

    // With and without read-ahead, part of such a block cannot be written.
    CHECK_EQ(write_at(disk, raw_area + KB, "x"), -EIO);
    CHECK_EQ(write_at(descriptor{sys::open("/dev/hda", O_WRONLY)}, raw_area + KB, "x"), -EIO);
    // A whole block needs nothing from the disk, so the bad sector does not matter until it is
    // written out.
    CHECK_EQ(write_at(disk, raw_area + KB, pattern(KB, 1)), KB);
}

TEST_CASE(a_failed_write_is_reported_once_however_late)
{
    cold_disk disk;
    simulator(formatted("disk fail %d 1 write", raw_sector));
    for (bool left_to_kflushd : {false, true}) {
        write_at(disk, raw_area, pattern(3 * KB, 1));
        // Long enough for kflushd to write the data first. The error then comes before anyone
        // asks, and must be kept for fsync.
        if (left_to_kflushd)
            sleep_ms(45'000);
        CHECK_EQ(sys::fsync(disk), -EIO);
        CHECK_EQ(sys::fsync(disk), 0);
    }
    descriptor synchronous{sys::open("/dev/hda", O_WRONLY | O_SYNC)};
    CHECK_EQ(write_at(synchronous, raw_area, pattern(100 * KB, 1)), -EIO);
    CHECK_EQ(sys::sync(), 0);
}

TEST_CASE(fsync_waits_also_for_what_changed_in_flight)
{
    cold_disk disk;
    std::string latest = pattern(KB, 2);
    simulator("disk stall; after 300ms disk resume");
    long start = ticks();
    write_at(disk, raw_area, pattern(KB, 1));
    // Starts writing the first pattern, which the stalled disk holds while the next line changes
    // the same block. fsync must then wait for that write and send a second one.
    sys::bdflush(1, 0);
    write_at(disk, raw_area, latest);
    CHECK_EQ(sys::fsync(disk), 0);
    CHECK_RANGE(ticks() - start, 29, 40);
    CHECK_EQ(disk.requests(), "w0+2 w0+2");
    CHECK(read_at(cold_disk{}, raw_area, KB) == latest);
}

TEST_CASE(a_read_in_flight_does_not_undo_a_write)
{
    cold_disk disk;
    std::string latest = pattern(KB, 9);
    simulator("disk stall; after 100ms disk resume");
    pid_t reader = spawn([&] { read_at(disk, raw_area, KB); });
    // Lets the reader send its request first. When the old bytes arrive, they must not replace the
    // newer ones in the cache.
    sleep_ms(20);
    write_at(disk, raw_area, latest);
    wait_for(reader);
    CHECK(read_at(cold_disk{}, raw_area, KB) == latest);
}

TEST_CASE(kflushd_goes_by_age_and_by_number)
{
    constexpr int data_age = 5;
    cold_disk disk;
    // 600 ticks of 10 ms are 6 s: nothing is written after 5.5 s, but it is after 11.5 s.
    CHECK_EQ(sys::bdflush(set_parameter(data_age), 600), 0);
    write_at(disk, raw_area, pattern(KB, 1));
    sleep_ms(5500);
    CHECK_EQ(disk.requests(), "");
    sleep_ms(6000);
    CHECK_EQ(disk.requests(), "w0+2");

    // With an age of 30 s, only the number of changed blocks can explain a write within 100 ms.
    sys::bdflush(set_parameter(data_age), 3000);
    write_at(disk, raw_area, pattern(1000 * KB, 1));
    CHECK_EQ(disk.requests(), "");
    write_at(disk, raw_area + 1000 * KB, pattern(KB, 1));
    sleep_ms(100);
    CHECK_CONTAINS(disk.requests(), "w0+244 w244+244");
}

TEST_CASE(bdflush_checks_its_arguments)
{
    int value = 0;
    CHECK_EQ(sys::bdflush(get_parameter(0), &value), 0);
    CHECK_EQ(value, 40);
    constexpr struct {
        int function;
        unsigned long data;
        int result;
    } rows[] = {
        {set_parameter(1), 9, -EINVAL},          {set_parameter(1), 10, 0},
        {set_parameter(1), 50001, -EINVAL},      {set_parameter(1), 500, 0},
        {get_parameter(9), 0, -EINVAL},          {get_parameter(0), 0x1000, -EFAULT},
        {get_parameter(0), 0x80002000, -EINVAL}, {-1, 0, 0},
    };
    for (auto row : rows)
        CHECK_EQ(sys::bdflush(row.function, row.data), row.result, "function %d", row.function);

    int ends[2];
    sys::pipe(ends);
    CHECK_EQ(sys::fsync(ends[0]), -EINVAL);
    CHECK_EQ(sys::fdatasync(99), -EBADF);
    // Comes last, since the calls above need the rights that this gives up.
    sys::setuid(100);
    CHECK_EQ(sys::bdflush(0, 0), -EPERM);
}

TEST_CASE(a_changed_medium_is_read_afresh)
{
    cold_disk disk;
    read_at(disk, raw_area, KB);
    simulator("disk change");
    descriptor again{sys::open("/dev/hda", O_RDONLY)};
    CHECK_CONTAINS(kernel_log(), "VFS: Disk change detected on device hd(3,0)");
    // Drops what opening the disk read, so that the log shows only whether the cached block was
    // read again.
    disk.requests();
    read_at(again, raw_area, KB);
    CHECK_EQ(disk.requests(), "r0+2");
}

TEST_CASE(a_page_with_a_bad_block_fails_until_it_is_mended)
{
    mounted_file file;
    char byte;
    file.fail_block(1, "read");
    // Byte 0 lies in a good block, but the page is read as a whole, with bad block 1 in it.
    CHECK_EQ(sys::pread(file, &byte, 1, 0), -EIO);
    CHECK_EQ(write_at(file, KB + 6, "x"), -EIO);
    CHECK_EQ(write_at(file, KB - 2, "xxxx"), 2);
    simulator("disk mend");
    // "283\n" fills bytes 1020 to 1023 of the file. The short write replaced its last two, and
    // "284\n" follows in block 1.
    CHECK_EQ(read_at(file, KB - 4, 8), "28xx284\n");
}

TEST_CASE(an_unreadable_block_map_is_no_hole)
{
    constexpr int last_direct_block = 11;
    mounted_file file;
    int block = last_direct_block;
    char byte;
    sys::ioctl(file, map_file_block, &block);
    // The map must not be cached. This also mends the disk, so the failure is set afterwards.
    sys::ioctl(cold_disk{}, block_ioctl::flush);
    simulator(formatted("disk fail %d", 2 * (block + 1)));
    // Block 12 is the first that ext2 finds through an indirect block, here the one just after
    // block 11 on the disk. Taking it for a hole would give zeros.
    CHECK_EQ(sys::pread(file, &byte, 1, 12 * KB), -EIO);
}

TEST_CASE(a_failed_file_write_reaches_fsync)
{
    mounted_file file;
    file.fail_block(5, "write");
    // The write only changes the cache and succeeds. The error has to wait for fsync.
    CHECK_EQ(write_at(file, 5 * KB + 6, "ten bytes!"), 10);
    CHECK_EQ(sys::fsync(file), -EIO);
    simulator("disk mend");
}

// Reclaim takes the page's buffers but not the page, and the write lays new ones over it.
TEST_CASE(a_write_keeps_the_stores_of_a_mapping)
{
    mounted_file file;
    char* page =
        pointer_to<char>(sys::mmap(0, 4 * KB, PROT_READ | PROT_WRITE, MAP_SHARED, file, 8 * KB));
    REQUIRE_EQ(sys::mlock(page, 4 * KB), 0);
    page[0] = 'M';
    exhaust_memory();
    // The 'M' is only in the page so far. Reading the block from the disk to complete this
    // one-byte write would lose it.
    CHECK_EQ(write_at(file, 8 * KB + 1, "W"), 1);
    CHECK_EQ(std::string_view(page, 2), "MW");
    sys::munmap(page, 4 * KB);
}
