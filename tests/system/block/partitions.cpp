// Partition tables, as the boot finds them and as they are changed afterwards.
// @before bash $HERE/partitions.sh disk.img
// @disk
// @builtin early_disk --wrap=_Z13start_devicesv
// @expect Partition check:
// @expect hda: hda1 hda2 hda3 < hda5 hda6 >

#include "disks.h"

namespace {

constexpr s64 sector = 512;

struct entry {
    unsigned table; // the sector that holds it
    int slot;       // negative for the further entries of the first table
    u8 type;
    u32 start, count;
};

long change(int disk, partition_operation operation, int number, s64 start = 0, s64 count = 0)
{
    partition_ioctl_record record{start * sector, count * sector, number};
    partition_ioctl_args args{operation, 0, sizeof record, address_of(&record)};
    return sys::ioctl(disk, block_ioctl::change_partition, &args);
}

// Replaces the tables, and gives what the kernel logs when it reads them.
std::string_view scan(int disk, std::initializer_list<entry> entries)
{
    for (entry each : entries)
        write_at(disk, each.table * sector, std::string(510, 0) + "\x55\xaa");
    for (entry each : entries) {
        u32 words[] = {0, each.type, each.start, each.count};
        sys::pwrite(disk, words, sizeof words, each.table * sector + 446 + 16 * each.slot);
        if (each.slot < 0)
            write_at(disk, 252, "\x55\xaa");
    }
    clear_kernel_log();
    sys::ioctl(disk, block_ioctl::reread_partitions);
    return kernel_log();
}

} // namespace

TEST_CASE(each_minor_is_its_own_part_of_the_disk)
{
    CHECK_EQ(file_text("/proc/partitions"), "major minor  #blocks  name\n\n"
                                            "   3     0       4096 hda\n"
                                            "   3     1        512 hda1\n"
                                            "   3     2        100 hda2\n"
                                            "   3     3          1 hda3\n"
                                            "   3     5         50 hda5\n"
                                            "   3     6         60 hda6\n");
    CHECK_EQ(read_at(descriptor{sys::open("/dev/hda5", O_RDONLY)}, 0, 4), "five");
    CHECK_EQ(read_at(descriptor{sys::open("/dev/hda6", O_RDONLY)}, 0, 3), "six");
    CHECK_EQ(read_at(descriptor{sys::open("/dev/hda5", O_RDONLY)}, 49 * KB, 2 * KB).size(), KB);
}

TEST_CASE(adding_and_deleting)
{
    using enum partition_operation;
    descriptor disk{sys::open("/dev/hda", O_RDWR)};
    REQUIRE_EQ(sys::mount("/dev/hda1", "/mnt", "ext2", MS_MAGIC, nullptr), 0);
    constexpr struct {
        partition_operation operation;
        int number;
        s64 start, count;
        int result;
    } rows[] = {
        {add, 7, 2199, 10, -EBUSY},
        {add, 7, 2199, INT32_MAX, -EBUSY},
        {add, 2, 6000, 10, -EBUSY},
        {add, 0, 6000, 10, -EINVAL},
        {add, 64, 6000, 10, -EINVAL},
        {add, 7, -1, 10, -EINVAL},
        {add, 7, 1LL << 31, 10, -EINVAL},
        {add, 7, 2200, 10, 0},
        {remove, 1, 0, 0, -EBUSY},
        {remove, 4, 0, 0, -ENXIO},
        {remove, 2, 0, 0, 0},
        {partition_operation{3}, 7, 0, 0, -EINVAL},
    };
    for (const auto& row : rows)
        CHECK_EQ(change(disk, row.operation, row.number, row.start, row.count), row.result,
                 "row %d", &row - rows);
    CHECK_EQ(change(descriptor{sys::open("/dev/hda5", O_RDONLY)}, add, 8, 6000, 10), -EINVAL);
    CHECK_CONTAINS(file_text("/proc/partitions"), "   3     7          5 hda7\n");
    CHECK(!file_text("/proc/partitions").contains("hda2"));
    CHECK_EQ(sys::umount("/mnt"), 0);

    CHECK_EQ(sys::ioctl(disk, block_ioctl::set_read_ahead, 256), -EINVAL);
    CHECK_EQ(sys::ioctl(disk, block_ioctl::set_read_ahead, 255), 0);
    CHECK_EQ(ioctl_word(disk, block_ioctl::get_read_ahead), 255);
    sys::setuid(100);
    CHECK_EQ(change(disk, remove, 7), -EACCES);
    CHECK_EQ(sys::ioctl(disk, block_ioctl::set_read_ahead, 8), -EACCES);
}

TEST_CASE(odd_tables)
{
    constexpr u8 data = 0x83, extended = 0x05;
    descriptor disk{sys::open("/dev/hda", O_RDWR)};

    // A link to itself: first with nothing in it, then with a partition every time round.
    CHECK_CONTAINS(scan(disk, {{0, 0, extended, 100, 50}, {100, 1, extended, 0, 50}}),
                   " hda: hda1 < >\n");
    CHECK(!file_text("/proc/partitions").contains("hda5"));
    CHECK_CONTAINS(
        scan(disk, {{0, 0, extended, 100, 50}, {100, 0, data, 2, 8}, {100, 1, extended, 0, 50}}),
        " hda62 hda63 >\n");

    // Of a link's last two entries, only the one that lies inside counts.
    CHECK_CONTAINS(
        scan(disk, {{0, 1, extended, 100, 50}, {100, 2, data, 2, ~0U}, {100, 3, data, 2, 8}}),
        " hda: hda2 < hda5 >\n");
    CHECK_CONTAINS(scan(disk, {{0, 3, data, 10, 10}, {0, -2, data, 30, 10}}), " hda: hda4 hda6\n");

    // The disk has 8192 sectors. What lies past them is cut off, or left out when it starts there.
    CHECK_CONTAINS(scan(disk, {{0, 0, data, 10, 0xfffffff0}}), " hda: hda1\n");
    CHECK_CONTAINS(file_text("/proc/partitions"), "   3     1       4091 hda1\n");
    clear_kernel_log();
    CHECK_EQ(read_at(descriptor{sys::open("/dev/hda1", O_RDONLY)}, 64 * MB, KB).size(), 0);
    CHECK(!kernel_log().contains("I/O error"), "the read reached the driver");
    CHECK_CONTAINS(scan(disk, {{0, 0, data, 8192, 10},
                               {0, 1, data, 0x80000000, 10},
                               {0, 2, extended, 8000, ~0U},
                               {0, -1, data, 8100, 0xfffffff0}}),
                   " hda: hda3 < > hda5\n");
    CHECK_EQ(file_text("/proc/partitions"), "major minor  #blocks  name\n\n"
                                            "   3     0       4096 hda\n"
                                            "   3     3          1 hda3\n"
                                            "   3     5         46 hda5\n");

    simulator("disk fail 0 1 read");
    CHECK_CONTAINS(scan(disk, {}), " unable to read partition table\n");
}
