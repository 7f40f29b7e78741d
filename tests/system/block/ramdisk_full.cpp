// The RAM disks are larger than memory. What they cannot keep is refused when it is written, what
// they accepted reads back, and the machine goes on working.
// @ram 8
// @seconds 40
// @before mke2fs -q -F -t ext2 -r 0 -b 1k -N 32 -m 0 disk.img 4M
// @disk
// @module test_disk

#include "disks.h"

namespace {

constexpr size_t piece_size = 10'000;
constexpr size_t page_size = 4 * KB;
constexpr uid_t some_user = 100;

// How far a fill gets on 8 MB depends on the kernel's own size, and the sanitized kernel is 300 KB
// larger than the plain one.
constexpr size_t least_beyond_memory = MB / 2;

struct filling {
    size_t size;
    long error;
};

filling fill(const char* path)
{
    descriptor file{sys::open(path, O_WRONLY | O_CREAT, 0666)};
    for (size_t size = 0;;) {
        std::string piece = pattern(piece_size, size / piece_size + 1);
        long written = write_at(file, size, std::string_view{piece}.substr(size % piece_size));
        if (written < 0)
            return {size, written};
        size += written;
    }
}

void check_filled(const char* path, size_t size)
{
    exhaust_memory();
    descriptor file{sys::open(path, O_RDONLY)};
    for (size_t at = 0; at < size; at += piece_size) {
        size_t length = std::min(piece_size, size - at);
        REQUIRE(read_at(file, at, length) == pattern(length, at / piece_size + 1), "%s at %u", path,
                at);
    }
    std::string rest = read_at(file, size, piece_size);
    CHECK(rest.empty() || is_zeros(rest), "%s", path);
}

long without_memory(auto call)
{
    simulator("fail __get_free_pages 1 1000");
    long result = call();
    simulator("fail off");
    return result;
}

long mount_ram1()
{
    return sys::mount("/dev/ram1", "/mnt", "ext2", MS_MAGIC, nullptr);
}

void make_file_system()
{
    REQUIRE_EQ(run_shell("dd if=/dev/hda of=/dev/ram1 bs=16384"), 0);
    REQUIRE_EQ(mount_ram1(), 0);
}

void empty_disk(const char* path)
{
    CHECK_EQ(sys::ioctl(descriptor{sys::open(path, O_RDONLY)}, block_ioctl::flush), 0);
}

} // namespace

TEST_CASE(load)
{
    REQUIRE_EQ(load_module("test_disk"), 0);
}

// What is stored through a mapping cannot be refused, and waits for memory.
TEST_CASE(unwritten_data_keeps_its_file_system_mounted)
{
    make_file_system();
    {
        descriptor file{sys::open("/mnt/file", O_RDWR | O_CREAT, 0666)};
        write_at(file, 0, std::string(4 * page_size, 0));
        char* pages = pointer_to<char>(
            sys::mmap(0, 4 * page_size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0));
        memcpy(pages + 2 * page_size, "patient", 7);
        sys::munmap(pages, 4 * page_size);
        CHECK_EQ(without_memory([&] { return sys::fsync(file); }), -EIO);
    }
    CHECK_EQ(without_memory([] { return sys::umount("/mnt"); }), -EBUSY);
    REQUIRE_EQ(sys::umount("/mnt"), 0);
    REQUIRE_EQ(mount_ram1(), 0);
    CHECK_EQ(read_at(descriptor{sys::open("/mnt/file", O_RDONLY)}, 2 * page_size, 7), "patient");
    CHECK_EQ(sys::umount("/mnt"), 0);
    empty_disk("/dev/ram1");
}

// A task that waits for a buffer cannot be killed, so it must not wait for its own memory.
TEST_CASE(a_user_fills_memory_and_then_the_root)
{
    constexpr size_t all_memory = 8 * MB;
    constexpr unsigned directories = 20;
    std::string piece = pattern(page_size, 1);
    auto name = [](unsigned number) { return formatted("/tmp/%u", number); };
    descriptor zeros{sys::open("/dev/zero", O_RDONLY)};
    descriptor file{sys::open("/tmp/late", O_RDWR | O_CREAT, 0666)};
    REQUIRE_EQ(sys::mlockall(MCL_CURRENT), 0);
    sys::setuid(some_user);

    // The kernel touches the pages, so running out is an error that can be outlived.
    handle_signal(SIGBUS, [](int) {});
    char* pages = pointer_to<char>(sys::mmap(0, all_memory, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    size_t taken = 0, size = 0;
    for (unsigned number = 0; number < directories; ++number) {
        while (sys::read(zeros, pages + taken, 1) == 1)
            taken += page_size;
        sys::mkdir(name(number), 0777);
        if (write_at(file, size, piece) == page_size)
            size += page_size;
    }
    sys::munmap(pages, all_memory);
    set_disposition(SIGBUS, SIG_DFL);

    CHECK_EQ(sys::fsync(file), 0);
    exhaust_memory();
    for (size_t at = 0; at < size; at += page_size)
        REQUIRE(read_at(file, at, page_size) == piece);
    for (unsigned number = 0; number < directories; ++number)
        sys::rmdir(name(number));
    sys::unlink("/tmp/late");
}

TEST_CASE(a_user_fills_the_root)
{
    sys::setuid(some_user);
    auto [size, error] = fill("/tmp/all");
    CHECK_EQ(error, -ENOSPC);
    CHECK_RANGE(size, 3 * MB, 4 * MB);
    CHECK_EQ(sys::fsync(descriptor{sys::open("/tmp/all", O_RDONLY)}), 0);
    check_filled("/tmp/all", size);
    CHECK_EQ(run_shell("rm /tmp/all"), 0);
}

TEST_CASE(a_device_is_filled_beyond_memory)
{
    auto [size, error] = fill("/dev/ram2");
    CHECK_EQ(error, -ENOSPC);
    CHECK_RANGE(size, least_beyond_memory, 3 * MB);
    CHECK_EQ(sys::fsync(descriptor{sys::open("/dev/ram2", O_RDONLY)}), 0);
    check_filled("/dev/ram2", size);
    CHECK_EQ(run_shell("ls -l / | grep tmp >/tmp/listing"), 0);
    empty_disk("/dev/ram2");
}

TEST_CASE(a_file_is_filled_beyond_memory)
{
    make_file_system();
    auto [size, error] = fill("/mnt/file");
    CHECK_EQ(error, -ENOSPC);
    CHECK_RANGE(size, least_beyond_memory, 3 * MB);
    REQUIRE_EQ(sys::umount("/mnt"), 0);
    REQUIRE_EQ(mount_ram1(), 0);
    check_filled("/mnt/file", size);
}
