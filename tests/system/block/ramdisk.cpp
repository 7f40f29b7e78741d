// A RAM disk keeps what it was given, through any buffer and whatever happens to the caches.
// @ram 8
// @seconds 60
// @before for b in 1 2 4; do mke2fs -q -F -t ext2 -r 0 -b ${b}k -N 32 ${b}k.img 512k; done
// @add 1k.img:/1k.img
// @add 2k.img:/2k.img
// @add 4k.img:/4k.img
// @expect RAM disk driver initialized:  16 RAM disks of 4096K size
// @expect RAMDISK: Compressed image found at block 0
// @reject end_request

#include "abi/swap_header.h"
#include "disks.h"

namespace {

constexpr size_t disk_size = 4096 * KB;
constexpr size_t image_size = 512 * KB;
constexpr size_t page_size = 4 * KB;

// Empties the disk when the case is over.
struct scratch_disk : descriptor {
    explicit scratch_disk(const char* path = "/dev/ram1") : descriptor(sys::open(path, O_RDWR)) {}
    ~scratch_disk() { sys::ioctl(*this, block_ioctl::flush); }
};

void copy_image(const char* path, int disk)
{
    descriptor image{sys::open(path, O_RDONLY)};
    for (size_t at = 0; at < image_size; at += 32 * KB)
        REQUIRE_EQ(write_at(disk, at, read_at(image, at, 32 * KB)), 32 * KB);
}

// Where a block with these bytes lies, or -1.
long find_block(int disk, std::string_view bytes)
{
    for (size_t at = 0; at < image_size; at += KB) {
        if (read_at(disk, at, bytes.size()) == bytes)
            return at;
    }
    return -1;
}

} // namespace

TEST_CASE(only_sixteen_units_open)
{
    constexpr struct {
        dev_t device;
        int error;
    } rows[] = {{0x010f, 0}, {0x0110, -ENXIO}, {0x01fa, -ENODEV}, {0x2a00, -ENODEV}};
    for (auto row : rows) {
        REQUIRE_EQ(sys::mknod("/tmp/node", S_IFBLK | 0600, row.device), 0);
        CHECK_EQ(descriptor{sys::open("/tmp/node", O_RDONLY)}.error(), row.error, "%x", row.device);
        sys::unlink("/tmp/node");
    }
}

TEST_CASE(size_and_ends)
{
    scratch_disk disk;
    CHECK_EQ(ioctl_word(disk, block_ioctl::get_size), 8192);
    CHECK_EQ(ioctl_word(disk, block_ioctl::get_sector_size), 512);
    CHECK_EQ(sys::ioctl(disk, block_ioctl::get_size), -EINVAL);
    CHECK_EQ(sys::ioctl(disk, block_ioctl::get_size, bad_pointer()), -EFAULT);
    CHECK_EQ(ioctl_word(disk, block_ioctl::get_read_ahead), -EINVAL);

    CHECK_EQ(write_at(disk, disk_size - 3, "abcdef"), 3);
    CHECK_EQ(read_at(disk, disk_size - 2, 10), "bc");
    for (s64 beyond : {s64{disk_size}, s64{1} << 42}) {
        char byte;
        CHECK_EQ(sys::pread(disk, &byte, 1, beyond), 0);
        CHECK_EQ(write_at(disk, beyond, "x"), -ENOSPC);
    }
}

TEST_CASE(unaligned_writes_outlive_the_cache)
{
    scratch_disk disk;
    std::string model(200 * KB, 0);
    random_numbers numbers{7};
    for (int round = 1; round <= 120; ++round) {
        size_t at = numbers.below(model.size() - 5000);
        std::string bytes = pattern(1 + numbers.below(5000), round);
        REQUIRE_EQ(write_at(disk, at, bytes), bytes.size());
        model.replace(at, bytes.size(), bytes);
        if (round % 60 == 0) {
            CHECK_EQ(sys::fsync(disk), 0);
            exhaust_memory();
        }
    }
    CHECK(read_at(disk, 0, model.size()) == model);
    CHECK(is_zeros(read_at(disk, 2 * MB, 100 * KB)));

    // Zeros take no new page, but must replace what is in an old one.
    CHECK_EQ(write_at(disk, 0, std::string(8 * KB, 0)), 8 * KB);
    CHECK_EQ(sys::fsync(disk), 0);
    exhaust_memory();
    CHECK(is_zeros(read_at(disk, 0, 8 * KB)));
}

TEST_CASE(zeros_take_no_memory)
{
    std::string zeros(64 * KB, 0);
    for (const char* path : {"/dev/ram1", "/dev/ram2", "/dev/ram3"}) {
        descriptor disk{sys::open(path, O_WRONLY)};
        for (size_t at = 0; at < disk_size; at += zeros.size())
            REQUIRE_EQ(write_at(disk, at, zeros), zeros.size());
        CHECK_EQ(sys::fsync(disk), 0);
    }
}

TEST_CASE(flush_is_privileged_and_gives_the_memory_back)
{
    scratch_disk disk;
    std::string bytes = pattern(64 * KB, 3);
    for (size_t at = 0; at < 3 * MB; at += bytes.size())
        REQUIRE_EQ(write_at(disk, at, bytes), bytes.size());
    CHECK_EQ(sys::fsync(disk), 0);
    in_child([&] {
        sys::setuid(100);
        CHECK_EQ(sys::ioctl(disk, block_ioctl::flush), -EACCES);
    });
    CHECK(read_at(disk, MB, bytes.size()) == bytes);

    long free_before = memory_figure("MemFree:");
    CHECK_EQ(sys::ioctl(disk, block_ioctl::flush), 0);
    CHECK_RANGE(memory_figure("MemFree:") - free_before, 3000, 3200);
    CHECK(is_zeros(read_at(disk, MB, bytes.size())));
}

TEST_CASE(read_only_keeps_what_was_written_before)
{
    scratch_disk disk;
    int on = 1, off = 0;
    CHECK_EQ(write_at(disk, 0, "kept"), 4);
    CHECK_EQ(sys::ioctl(disk, block_ioctl::set_read_only, &on), 0);
    CHECK_EQ(ioctl_word(disk, block_ioctl::get_read_only), 1);
    CHECK_EQ(write_at(disk, 0, "lost"), -EPERM);
    CHECK_EQ(sys::mount("/dev/ram1", "/mnt", "ext2", MS_MAGIC, nullptr), -EACCES);
    CHECK_EQ(sys::fsync(disk), 0);
    CHECK_EQ(read_at(disk, 0, 4), "kept");
    CHECK_EQ(sys::ioctl(disk, block_ioctl::set_read_only, &off), 0);
    CHECK_EQ(write_at(disk, 0, "new"), 3);
}

TEST_CASE(a_bad_buffer_ends_the_transfer_and_spoils_nothing)
{
    scratch_disk disk;
    std::string old = pattern(4 * KB, 5);
    write_at(disk, 0, old);
    char* pages = map_anonymous(2 * page_size);
    sys::munmap(pages + page_size, page_size);
    char* edge = pages + page_size - 1500;

    CHECK_EQ(sys::pwrite(disk, edge, 3000, 0), KB);
    CHECK_EQ(sys::pwrite(disk, bad_pointer(), 10, 2000), -EFAULT);
    CHECK(read_at(disk, KB, 3 * KB) == old.substr(KB));
    CHECK_EQ(sys::pread(disk, edge, 3000, 0), KB);
    CHECK_EQ(sys::pread(disk, bad_pointer(), 10, 0), -EFAULT);
}

TEST_CASE(files_and_the_raw_disk_agree_at_every_block_size)
{
    for (const char* image : {"/1k.img", "/4k.img", "/2k.img"}) {
        scratch_disk disk;
        std::string bytes = pattern(300 * KB, image[1]);
        copy_image(image, disk);
        REQUIRE_EQ(sys::mount("/dev/ram1", "/mnt", "ext2", MS_MAGIC, nullptr), 0, "%s", image);
        CHECK_EQ(write_file("/mnt/file", bytes), 0);
        CHECK_EQ(sys::umount("/mnt"), 0);

        // The cache still holds the image's zeros for this block. The change stays unwritten.
        long place = find_block(disk, bytes.substr(8 * KB, KB));
        REQUIRE(place >= 0, "%s", image);
        write_at(disk, place, "changed");
        bytes.replace(8 * KB, 7, "changed");

        for (bool cold : {false, true}) {
            if (cold)
                exhaust_memory();
            REQUIRE_EQ(sys::mount("/dev/ram1", "/mnt", "ext2", MS_MAGIC, nullptr), 0);
            CHECK(read_at(descriptor{sys::open("/mnt/file", O_RDONLY)}, 0, bytes.size()) == bytes,
                  "%s, cold %d", image, cold);
            CHECK_EQ(sys::umount("/mnt"), 0);
        }
    }
}

// Blocks written as zeros through the disk, which a mounted file system then fills in, keep what it
// put there once the cache has let them go. Here a block is a page of the disk, which holds nothing
// else that would have made room for it.
TEST_CASE(zeros_that_a_file_system_fills_in_are_kept)
{
    constexpr size_t block = 4 * KB;
    scratch_disk disk;
    copy_image("/4k.img", disk);
    REQUIRE_EQ(sys::mount("/dev/ram1", "/mnt", "ext2", MS_MAGIC, nullptr), 0);
    for (size_t at = 0; at < image_size; at += block) {
        if (is_zeros(read_at(disk, at, block)))
            REQUIRE_EQ(write_at(disk, at, std::string(block, 0)), block);
    }
    std::string bytes = pattern(300 * KB, 9);
    CHECK_EQ(write_file("/mnt/file", bytes), 0);
    CHECK_EQ(sys::umount("/mnt"), 0);

    exhaust_memory();
    REQUIRE_EQ(sys::mount("/dev/ram1", "/mnt", "ext2", MS_MAGIC, nullptr), 0);
    CHECK(read_at(descriptor{sys::open("/mnt/file", O_RDONLY)}, 0, bytes.size()) == bytes);
    CHECK_EQ(sys::umount("/mnt"), 0);
}

TEST_CASE(a_write_without_memory_is_refused_and_leaves_no_trace)
{
    needs_simulator();
    scratch_disk disk{"/dev/ram2"};
    read_at(disk, 0, KB);
    simulator("fail __get_free_pages 1 1000");
    long result = write_at(disk, 0, "refused");
    simulator("fail off");
    CHECK_EQ(result, -ENOMEM);
    CHECK(is_zeros(read_at(disk, 0, KB)));
    CHECK_EQ(sys::fsync(disk), 0);
}

// Pages that are all zeros free their memory, which lets the others be swapped too.
TEST_CASE(swapped_pages_read_back)
{
    scratch_disk disk{"/dev/ram3"};
    static swap_header header{.version = SWAP_HEADER_VERSION, .last_page = disk_size / page_size};
    memcpy(header.signature, NEW_SWAP_SIGNATURE, sizeof header.signature);
    sys::pwrite(disk, &header, sizeof header, 0);
    REQUIRE_EQ(sys::swapon("/dev/ram3", 0), 0);

    int status = in_child([] {
        size_t size = (memory_figure("MemFree:") + memory_figure("Buffers:") +
                       memory_figure("\nCached:") + KB) *
                      KB;
        size_t pages = size / page_size;
        auto value = [](size_t page) { return page % 8 == 0 ? page + 1 : 0; };
        auto* words = pointer_to<volatile u32>(sys::mmap(
            0, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        for (size_t page = 0; page < pages; ++page)
            words[page * page_size / sizeof(u32)] = value(page);
        CHECK_RANGE(memory_figure("SwapFree:"), 0, 3 * KB);
        for (size_t page = 0; page < pages; ++page)
            REQUIRE_EQ(words[page * page_size / sizeof(u32)], value(page));
    });
    CHECK_EQ(status, 0);
    CHECK_EQ(sys::swapoff("/dev/ram3"), 0);
}
