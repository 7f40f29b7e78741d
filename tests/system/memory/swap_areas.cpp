// What swapon accepts, and how several areas, here files and a RAM disk, share the load.
// @ram 16
// @seconds 60
// @before mke2fs -q -F -t ext2 -r 0 -b 1024 -N 64 disk.img 32768
// @disk
// @module test_disk
// @reject try_to_unuse

#include "support/memory.h"

namespace {

constexpr const char* file = "/mnt/swap";
constexpr uid_t nobody = 99;

// Writes real zeros, so that the file system gives every page of the file a block. A file merely
// extended to its size would have holes, which swapon refuses, as the case of the bad headers
// shows. The source is a read-only mapping that is never written to.
void make_blank_file(const char* path, u32 pages)
{
    char* zeros = map_anonymous(pages * page_size, PROT_READ);
    REQUIRE_EQ(write_file(path, {zeros, pages * page_size}), 0);
    sys::munmap(zeros, pages * page_size);
}

void add_swap_file(const char* path, u32 pages, unsigned flags)
{
    make_blank_file(path, pages);
    write_swap_header(path, pages);
    REQUIRE_EQ(sys::swapon(path, flags), 0);
}

// Reads the "Used" column, in kilobytes, of the line that starts with `path`: after the name come
// type, size and used. The area must be switched on, because a name that is not listed leaves no
// valid position for substr.
long used_in(const char* path)
{
    std::string_view swaps = file_text("/proc/swaps");
    return *parse_number(word_at(swaps.substr(swaps.find(path)), 3));
}

} // namespace

TEST_CASE(mount_the_disk)
{
    REQUIRE_EQ(load_module("test_disk"), 0);
    REQUIRE_EQ(sys::mount("/dev/hda", "/mnt", "ext2", 0, nullptr), 0);
}

TEST_CASE(bad_headers_are_refused)
{
    make_blank_file(file, 100);
    CHECK_EQ(sys::swapon(file, 0), -EINVAL);
    CHECK_CONTAINS(kernel_log(), "Unable to find swap-space signature");

    // The file has 100 pages, numbered 0 to 99, and a bad slot of -1 means none. Slot 0 holds the
    // header and slot 100 is past the end, so neither can be listed as bad. 101 slots are more
    // than the file has. With 2 slots, of which slot 1 is bad, nothing is left to swap to.
    const struct {
        u32 slots;
        int bad_slot;
        u32 version;
        const char* message;
    } rows[] = {
        {100, 0, 1, ""},
        {100, 100, 1, ""},
        {100, -1, 2, "Unable to handle swap header version 2"},
        {101, -1, 1, "Swap area shorter than signature indicates"},
        {2, 1, 1, "Empty swap-file"},
        {0, -1, 1, "Empty swap-file"},
    };
    for (const auto& row : rows) {
        // Otherwise the message of an earlier row could satisfy the check of a later one.
        clear_kernel_log();
        write_swap_header(file, row.slots, row.bad_slot, row.version);
        CHECK_EQ(sys::swapon(file, 0), -EINVAL, "row %d", &row - rows);
        CHECK_CONTAINS(kernel_log(), row.message);
    }

    write_swap_header(file, 100);
    // The header is valid now and has to be on the disk before reads begin to fail, so that the
    // failed read is the only reason for a refusal.
    sys::sync();
    simulator("disk fail 0 65536 read");
    CHECK_EQ(sys::swapon(file, 0), -EIO);
    simulator("disk mend");

    // Extending an empty file gives it a size but no blocks, so not even the page of the header
    // has a place on the disk.
    REQUIRE_EQ(sys::ftruncate(descriptor{sys::creat("/mnt/holes", 0600)}, MB), 0);
    CHECK_EQ(sys::swapon("/mnt/holes", 0), -EIO);
    CHECK_CONTAINS(kernel_log(), "rw_swap_page: bad swap file");
}

TEST_CASE(both_kinds_of_header_are_counted_exactly)
{
    // The old header is a bitmap with one bit for each usable page, so 256 pages take 32 bytes.
    // The bit of page 0 is set too, but that page holds the header itself: 255 pages of 4 KB make
    // the 1020k in the log.
    constexpr size_t bitmap_bytes = 256 / 8;
    make_blank_file(file, 256);
    {
        char bitmap[bitmap_bytes];
        memset(bitmap, 0xff, sizeof bitmap);
        descriptor area{sys::open(file, O_WRONLY)};
        sys::write(area, bitmap, sizeof bitmap);
        sys::pwrite(area, OLD_SWAP_SIGNATURE, SWAP_SIGNATURE_LENGTH, SWAP_SIGNATURE_OFFSET);
    }
    CHECK_EQ(sys::swapon(file, 0), 0);
    CHECK_CONTAINS(kernel_log(), "Adding Swap: 1020k swap-space (priority -1)");
    CHECK_EQ(sys::swapon(file, 0), -EBUSY);
    CHECK_EQ(sys::swapoff(file), 0);

    write_swap_header(file, 100, 7);
    // Each attempt offers the same file, so one that ran out of memory must leave nothing
    // registered: the next would get -EBUSY, which the check does not allow.
    fail_each_call("__get_free_pages", [] {
        long error = sys::swapon(file, SWAP_FLAG_PREFER | 3);
        CHECK(error == 0 || error == -ENOMEM);
        return error == 0;
    });
    // The header counts, not the file of 256 pages: 100 slots less the header and the bad slot 7
    // leave 98, and 98 * 4 is 392.
    CHECK_EQ(file_text("/proc/swaps"), "Filename\t\t\tType\t\tSize\tUsed\tPriority\n"
                                       "/mnt/swap                       file\t\t392\t0\t3\n");
    CHECK_EQ(memory_figure("SwapFree:"), 392);
    CHECK_EQ(sys::swapoff(file), 0);
    CHECK_EQ(sys::swapoff(file), -EINVAL);
}

TEST_CASE(only_idle_devices_and_files_will_do)
{
    CHECK_EQ(sys::swapon("/dev/ram0", 0), -EBUSY);
    CHECK_EQ(sys::swapon("/dev/hda", 0), -EBUSY);
    CHECK_EQ(sys::swapon("/dev/null", 0), -EINVAL);
    CHECK_EQ(sys::swapon("/missing", 0), -ENOENT);
    CHECK_EQ(run_shell("true"), 0, "the root is unharmed");
    // Comes last because the process cannot become root again. The file is not in use at this
    // point, for which root would get -EINVAL from swapoff, so -EPERM shows that the permission is
    // checked first.
    sys::setuid(nobody);
    CHECK_EQ(sys::swapon(file, 0), -EPERM);
    CHECK_EQ(sys::swapoff(file), -EPERM);
}

TEST_CASE(there_are_eight_areas_however_long_their_names)
{
    // 199 characters and the final zero. Five directories of that name put about 1200 characters
    // before the end of each path, so eight lines would need more than two pages. The listing must
    // stay below one page and still end with a whole line.
    char name[200] = {};
    memset(name, 'n', sizeof name - 1);
    sys::chdir("/mnt");
    for (int depth = 0; depth < 5; ++depth)
        REQUIRE(sys::mkdir(name, 0700) == 0 && sys::chdir(name) == 0);

    // Only the first character differs between the eight files, and the names are relative to the
    // deepest directory. Two pages are the least that works: the header and one slot.
    for (name[0] = '1'; name[0] <= '8'; ++name[0])
        add_swap_file(name, 2, 0);
    CHECK_EQ(sys::swapon(file, 0), -EPERM);
    std::string_view listing = file_text("/proc/swaps");
    CHECK(listing.size() < page_size && listing.ends_with('\n'));
    for (name[0] = '1'; name[0] <= '8'; ++name[0])
        CHECK_EQ(sys::swapoff(name), 0);
}

TEST_CASE(swapoff_finds_the_pages_of_a_process_that_is_slow_to_exit)
{
    write_swap_header("/dev/ram1", 256);
    REQUIRE_EQ(sys::swapon("/dev/ram1", 0), 0);
    make_blank_file(file, 1);
    descriptor data{sys::open(file, O_RDWR)};

    // Its exit has to save a store to a page that a sync keeps locked.
    pid_t leaver = spawn([&] {
        auto shared = pointer_to<char>(sys::mmap(0, page_size, read_write, MAP_SHARED, data, 0));
        map_stamped(8 * page_size, 1);
        // A third value of 9999 pages is more than the 4096 that 16 MB hold, so the kernel keeps
        // trying to free memory and the eight stamped pages go to swap. The old value returns
        // before the exit begins.
        set_vm_setting("freepages", "31 62 9999");
        sleep_ms(3000);
        set_vm_setting("freepages", "31 62 93");
        sys::write(data, "a", 1);
        *shared = 'b';
        simulator("disk stall; after 10 disk resume");
        // With the disk stalled, this sync holds the page locked. The short sleep lets it get that
        // far before the process leaves.
        spawn([&] { sys::fsync(data); });
        sleep_ms(100);
    });
    // The other process needs a little over 3 seconds to reach its exit, so it is in the middle of
    // it now. Its slots are still taken, and waitpid giving 0 after the swapoff proves that the
    // exit had not ended meanwhile.
    sleep_ms(5000);
    CHECK(used_swap() >= 8 * 4);
    CHECK_EQ(sys::swapoff("/dev/ram1"), 0);
    CHECK_EQ(sys::waitpid(leaver, nullptr, WNOHANG), 0);
    CHECK_EQ(wait_for(leaver), 0);
}

TEST_CASE(equal_priorities_alternate_and_lower_ones_wait)
{
    // One page is the header, so `a` and `b` offer 512 slots, or 2048 KB, each. The RAM disk adds
    // 63 slots, or 252 KB, which makes 4348 KB above the priority of `low`.
    constexpr u32 pages = 513;
    add_swap_file("/mnt/a", pages, SWAP_FLAG_PREFER | 5);
    add_swap_file("/mnt/low", 4 * pages, 0);
    add_swap_file("/mnt/b", pages, SWAP_FLAG_PREFER | 5);
    write_swap_header("/dev/ram1", 64);
    REQUIRE_EQ(sys::swapon("/dev/ram1", SWAP_FLAG_PREFER | 9), 0);
    CHECK_EQ(sys::swapon("/dev/ram1", 0), -EBUSY);
    // Covers what is mapped so far, not the large mapping that follows, so the pages that go out
    // are those stamped below.
    REQUIRE_EQ(sys::mlockall(MCL_CURRENT), 0);

    constexpr size_t step = 256 * KB;
    char* memory =
        pointer_to<char>(sys::mmap(0, 32 * MB, read_write, anonymous | MAP_NORESERVE, -1, 0));
    size_t size = 0;
    // Stops at the first use of `low`, which must not happen before the better areas are nearly
    // full. Until then `a` and `b` may differ by 128 KB, or 32 pages. Each step is stamped with
    // its own offset, so a page that comes back in the wrong place is noticed.
    for (; used_in("/mnt/low") == 0; size += step) {
        CHECK_RANGE(used_in("/mnt/a") - used_in("/mnt/b"), -128, 128);
        stamp_pages(memory + size, step, size);
    }
    CHECK_RANGE(used_in("/dev/ram1") + used_in("/mnt/a") + used_in("/mnt/b"), 4200, 4348);
    for (size_t offset = 0; offset < size; offset += step)
        CHECK(pages_have_stamp(memory + offset, step, offset));
}
