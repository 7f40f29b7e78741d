// /dev/mem, kmem, port, null, zero and full.
// @skip gxemul its ports do not float
// @ram 16

#include "support/terminal.h"

namespace {

constexpr size_t page = 4 * KB;
// The end of what /dev/mem gives access to, one page below the top of the memory.
constexpr s32 memory_end = 16 * MB - page;
constexpr s32 image_start = 0x2000;
constexpr u32 kernel_base = 0x80000000;
constexpr u32 mapped_segment = 0xc0000000;

s64 seek(int device, s32 position, unsigned origin = SEEK_SET)
{
    s64 result = 0;
    // The shift makes the high half from the sign: 0 for 0x2000, all ones for 0x80002000. The
    // position comes back through a pointer, apart from the error.
    long error = sys::lseek_wide(device, position >> 31, position, &result, origin);
    return error ? error : result;
}

std::string read_at(int device, s32 position, size_t count)
{
    sys::lseek(device, position, SEEK_SET);
    return receive(device, count);
}

bool all_zero(const char* bytes, size_t size)
{
    // Also true for an empty range.
    return std::string_view{bytes, size}.find_first_not_of('\0') == std::string_view::npos;
}

} // namespace

TEST_CASE(physical_and_kernel_memory_agree)
{
    descriptor mem{sys::open("/dev/mem", O_RDWR)};
    descriptor kmem{sys::open("/dev/kmem", O_RDWR)};
    std::string code = read_at(mem, image_start, 256);
    // If the sample were all zeros, agreement between the devices would prove little.
    CHECK(!all_zero(code.data(), code.size()));
    CHECK_EQ(read_at(kmem, kernel_base + image_start, 256), code);
    CHECK_EQ(seek(mem, 4, SEEK_CUR), image_start + 260);

    long mapped = sys::mmap(0, page, PROT_READ, MAP_SHARED, mem, image_start);
    REQUIRE(!is_error(mapped));
    CHECK_EQ(std::string_view(pointer_to<char>(mapped), 256), code);

    // Ten bytes are left before the end, so the read is cut short. From there on reads and writes
    // return 0 and no error.
    CHECK_EQ(read_at(mem, memory_end - 10, 100).size(), 10);
    CHECK_EQ(receive(mem), "");
    CHECK_EQ(send(mem, "x"), 0);
    // The devices differ on an address that is not theirs: mem treats it as past the end, kmem as
    // a fault.
    CHECK_EQ(read_at(mem, kernel_base + image_start, 1), "");
    CHECK_EQ(read_at(kmem, 0, 1), failure(EFAULT));
    CHECK_EQ(seek(mem, 0, SEEK_END), -EINVAL);
}

TEST_CASE(writing_kernel_memory)
{
    // The host name is as good a variable as any.
    constexpr std::string_view name = "a name to look for";
    sys::sethostname(name.data(), name.size());
    descriptor mem{sys::open("/dev/mem", O_RDWR)};
    descriptor kmem{sys::open("/dev/kmem", O_RDWR)};
    // The zeros after the name pick out the kernel's padded variable among other copies of the
    // text that may lie in memory.
    size_t place = read_at(mem, 0, 2 * MB).find(std::string{name} + std::string(40, '\0'));
    REQUIRE(place != std::string::npos);

    seek(mem, place);
    // The position must stay where it is, since the "A" goes to the same place.
    CHECK_EQ(sys::write(mem, bad_pointer(), 10), -EFAULT);
    CHECK_EQ(send(mem, "A"), 1);
    // Physical address plus kernel_base is the same byte seen through kmem. Two further on is the
    // "n" of "name".
    sys::lseek(kmem, kernel_base + place + 2, SEEK_SET);
    CHECK_EQ(send(kmem, "N"), 1);
    utsname names;
    sys::uname(&names);
    CHECK_EQ(names.node_name, "A Name to look for");
}

// @module greeting
TEST_CASE(kernel_memory_includes_modules)
{
    REQUIRE_EQ(load_module("greeting"), 0);
    descriptor kmem{sys::open("/dev/kmem", O_RDWR)};
    CHECK(read_at(kmem, mapped_segment, 64 * KB).contains("greeting"));
    // The position is now 64 KB into the mapped segment, where a write is not taken.
    CHECK_EQ(send(kmem, "x"), 0);
}

TEST_CASE(ports_end_at_64k)
{
    descriptor port{sys::open("/dev/port", O_RDWR)};
    // One port is left, so four bytes asked for give one.
    CHECK_EQ(read_at(port, 0xffff, 4), "\xff");
    CHECK_EQ(seek(port, 0, SEEK_CUR), 0x10000);
    CHECK_EQ(receive(port), "");
    seek(port, 0xfffe);
    CHECK_EQ(sys::write(port, bad_pointer(), 1), -EFAULT);
    // Ports 0xfffe and 0xffff take a byte each and the third has nowhere to go. The fault before
    // has not moved the position.
    CHECK_EQ(send(port, "abc"), 2);
}

TEST_CASE(null_zero_and_full)
{
    static constexpr struct {
        const char* path;
        std::string_view read;
        long written;
    } rows[] = {
        {"/dev/null", "", 2}, {"/dev/zero", "\0\0\0"sv, 2}, {"/dev/full", "\0\0\0"sv, -ENOSPC}};
    for (const auto& row : rows) {
        descriptor device{sys::open(row.path, O_RDWR)};
        // Starts as letters, so zeros found later must have come from the read.
        char bytes[] = "abc";
        CHECK_EQ(std::string_view(bytes, sys::read(device, bytes, 3)), row.read, "%s", row.path);
        CHECK_EQ(send(device, "xy"), row.written, "%s", row.path);
        CHECK_EQ(sys::lseek(device, 99, SEEK_END), 0, "%s", row.path);
    }
    for (unsigned minor : {0, 6, 10})
        CHECK_EQ(open_device(1, minor), -ENXIO, "minor %u", minor);
}

TEST_CASE(a_large_read_of_zeros_gives_pages_back)
{
    constexpr size_t size = 64 * page;
    descriptor zero{sys::open("/dev/zero", O_RDWR)};
    char* memory = map_anonymous(size);
    memset(memory, 1, size);
    long free_before = memory_figure("MemFree:");
    // Begins and ends one byte inside the area, so 62 of the 64 pages are covered whole and can be
    // given back. The first and last must keep their outer bytes.
    CHECK_EQ(sys::read(zero, memory + 1, size - 2), size - 2);
    CHECK(memory[0] == 1 && all_zero(memory + 1, size - 2) && memory[size - 1] == 1);
    CHECK_RANGE(memory_figure("MemFree:") - free_before, 56 * page / KB, 62 * page / KB);

    // A write must get a page of its own: if it reached a shared page of zeros, the 1 would show
    // up in the others.
    memory[2 * page] = 1;
    CHECK(all_zero(memory + 3 * page, 8 * page));

    sys::mprotect(memory + 10 * page, page, PROT_READ);
    // The ten pages before the protected one are done and counted. A read that starts at the
    // protected page has nothing to count and fails.
    CHECK_EQ(sys::read(zero, memory, size), 10 * page);
    CHECK_EQ(sys::read(zero, memory + 10 * page, 8 * page), -EFAULT);
}

TEST_CASE(zeros_and_shared_mappings)
{
    constexpr size_t size = 16 * page;
    constexpr unsigned access = PROT_READ | PROT_WRITE;
    descriptor zero{sys::open("/dev/zero", O_RDWR)};
    CHECK_EQ(sys::mmap(0, size, access, MAP_SHARED, zero, 0), -EINVAL);
    char* own = pointer_to<char>(sys::mmap(0, size, access, MAP_PRIVATE, zero, 0));
    own[0] = 1;
    CHECK(all_zero(own + 1, size - 1));

    write_file("/tmp/ones", std::string(size, 1));
    descriptor file{sys::open("/tmp/ones", O_RDWR)};
    long shared = sys::mmap(0, size, access, MAP_SHARED, file, 0);
    // In a shared mapping the zeros must go into the file's own pages. Replacing the pages would
    // leave the ones in the file, which the last line would find.
    CHECK_EQ(sys::read(zero, pointer_to(shared), size), size);
    sys::munmap(shared, size);
    CHECK(receive(file, size) == std::string(size, 0));
}
