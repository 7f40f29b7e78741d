// The root of /proc, and the files that describe the whole system.
// @cmdline profile=2

#include "files.h"
#include "support/memory.h"
#include "support/tasks.h"

#include <algorithm>

namespace {

// Gives the first line that begins with start, or an empty view when there is none; the caller's
// view does not move.
std::string_view line_with(std::string_view text, std::string_view start)
{
    while (!text.empty() && !text.starts_with(start))
        take_until(text, '\n');
    return take_until(text, '\n');
}

} // namespace

TEST_CASE(the_root_lists_its_entries_and_then_every_process)
{
    std::string expected =
        formatted(". .. misc giuinfo bus tty profile slabinfo swaps mounts locks cmdline memory "
                  "ioports dma fs filesystems interrupts partitions devices stat ksyms modules "
                  "kcore sys sysvipc scsi net self cpuinfo version kmsg meminfo uptime loadavg "
                  "1 2 3 %ld ",
                  sys::getpid())
            .c_str();
    u32 links = attributes_of("/proc/1/..").link_count;
    pid_t children[45];
    for (pid_t& child : children) {
        child = spawn(sleep_for_ever);
        expected += formatted("%d ", child).c_str();
    }
    CHECK_EQ(names_in("/proc"), expected);
    CHECK_EQ(attributes_of("/proc/1/..").link_count, links + std::size(children));

    for (pid_t child : children)
        kill_and_reap(child);
    CHECK_EQ(sys::access(formatted("/proc/%d", children[0]), 0), -ENOENT);
    // Both 65537 (2^16 + 1) and 4294967297 (2^32 + 1) become 1 when cut to 16 or 32 bits, and
    // process 1 exists, so a number that wrapped would be found.
    for (const char* name : {"0", "1a", "99999", "65537", "4294967297", "-1"})
        CHECK_EQ(sys::access(formatted("/proc/%s", name), 0), -ENOENT, "%s", name);
    CHECK_EQ(sys::access("/proc/1", W_OK), -EACCES);
}

TEST_CASE(a_text_is_the_same_in_pieces)
{
    for (const char* name : {"tty/drivers", "tty/ldiscs", "version", "devices", "mounts"}) {
        formatted path("/proc/%s", name);
        std::string whole{file_text(path)};
        CHECK(whole.ends_with('\n'), "%s", name);
        CHECK_EQ(read_in_pieces(path, 1), whole);
    }
    CHECK(read_in_pieces("/proc/ksyms", 1001) == read_in_pieces("/proc/ksyms", 64 * KB));

    CHECK_CONTAINS(file_text("/proc/tty/drivers"),
                   "/dev/tty             /dev/tty        5       0 system:/dev/tty\n");
    CHECK_CONTAINS(file_text("/proc/tty/drivers"), " /dev/ttyp       3   0-255 pty:slave\n");
    CHECK_EQ(file_text("/proc/tty/ldiscs"), "n_tty       0\n");
    CHECK_EQ(file_text("/proc/cmdline"), "profile=2\n");
}

TEST_CASE(the_figures_are_live)
{
    needs_simulator();
    std::string before{file_text("/proc/stat")};
    long free_before = memory_figure("MemFree:");
    map_stamped(MB, 0);
    // MemFree is in kilobytes, so the megabyte is 1024 of its units, with up to 32 more allowed
    // beyond the mapping itself.
    CHECK_RANGE(free_before - memory_figure("MemFree:"), KB, KB + 32);
    std::string_view memory = file_text("/proc/meminfo");
    // Word 3, with the label as word 0, is the free memory in bytes. Both figures come from one
    // read of the file, so they must agree exactly.
    CHECK_EQ(number_at(line_with(memory, "Mem:"), 3), number_after(memory, "MemFree:") * KB);

    // One spinner for one period of the load average.
    pid_t spinner = spawn(spin_for_ever);
    sleep_ms(5000);
    // With one task always runnable, an average over 60 seconds reaches 1 - exp(-5/60), or 0.08,
    // after five; over 300 and 900 seconds it is 0.02 and 0.01. The spinner and this reader are
    // the 2 running.
    CHECK_EQ(file_text("/proc/loadavg"), formatted("0.08 0.02 0.01 2/5 %d\n", spinner));
    kill_and_reap(spinner);
    sleep_ms(1000);

    std::string_view uptime = file_text("/proc/uptime");
    long up = *parse_number(take_until(uptime, '.')) * ticks_per_second + number_at(uptime, 0);
    CHECK_RANGE(ticks() - up, 0, 1);
    CHECK(word_at(uptime, 1).starts_with("1."));

    std::string_view after = file_text("/proc/stat");
    auto growth = [&](const char* label) {
        return number_after(after, label) - number_after(before, label);
    };
    // Five seconds at 100 ticks a second are about 500; the interrupts below also count the timer
    // through the second of sleep, 600 in all.
    CHECK_RANGE(growth("cpu"), 495, 505);
    CHECK_RANGE(growth("intr"), 600, 700);
    CHECK_EQ(growth("processes"), 1);
    CHECK_EQ(count_words(line_with(after, "intr")), 2 + 64);
}

TEST_CASE(kcore_is_a_header_and_then_all_memory)
{
    const s64 size = attributes_of("/proc/kcore").size;
    CHECK_RANGE(size, 32 * MB, 32 * MB + page_size);
    descriptor file{sys::open("/proc/kcore", O_RDONLY)};
    static u32 words[page_size / sizeof(u32) + 1];
    CHECK_EQ(sys::read(file, words, sizeof words), sizeof words);
    // The header's page is not counted among the pages of memory. The two exchanges take the
    // expected values out and leave zeros, so that the count below can demand that the rest of the
    // header is zero and only the word of memory is not.
    CHECK_EQ(std::exchange(words[440 / sizeof(u32)], 0), size / page_size - 1);
    CHECK_EQ(std::exchange(words[468 / sizeof(u32)], 0), 0x111);
    CHECK_EQ(std::ranges::count(words, 0), std::size(words) - 1);

    u32 refill_handler;
    sys::read(sys::open("/dev/mem", O_RDONLY), &refill_handler, sizeof refill_handler);
    CHECK_EQ(words[page_size / sizeof(u32)], refill_handler);

    CHECK_EQ(sys::pread(file, words, 8, size - 3), 3);
    for (s64 position : {size, size + 1, s64{1} << 32})
        CHECK_EQ(sys::pread(file, words, 8, position), 0);
    sys::setuid(ordinary_user);
    CHECK_EQ(try_reading("/proc/kcore"), -EACCES);
}

TEST_CASE(the_profile_is_a_step_and_then_the_counters)
{
    size_t size = attributes_of("/proc/profile").size;
    // One word longer than the file and filled with ones: if the read stores only what the file
    // holds, the last word stays non-zero. With the step in words[0] that makes two words that are
    // not zero.
    std::vector<u32> words(size / sizeof(u32) + 1, ~0U);
    descriptor file{sys::open("/proc/profile", O_RDWR)};
    CHECK_EQ(sys::write(file, "xy", 2), 2);
    CHECK_EQ(sys::read(file, words.data(), size + 1), size);
    // The profile=2 on the command line is a shift, and 1 << 2 is a step of 4 bytes.
    CHECK_EQ(words[0], 4);
    CHECK_EQ(std::ranges::count(words, 0), words.size() - 2);
    CHECK_EQ(sys::pread(file, words.data(), 1, size + 1), 0);
    CHECK_EQ(sys::pread(file, bad_pointer(), 1, 8), -EFAULT);
}

TEST_CASE(kmsg_hands_the_log_out_once)
{
    descriptor file{sys::open("/proc/kmsg", O_RDONLY)};
    poll_record readable{file, POLLIN};
    static char text[16 * KB];
    CHECK_EQ(sys::poll(&readable, 1, 0), 1);
    // One read must take the whole log for the second poll to find nothing.
    CHECK(sys::read(file, text, sizeof text - 1) > 0);
    CHECK_CONTAINS(text, "VFS: Mounted root");
    CHECK_EQ(sys::poll(&readable, 1, 0), 0);
}

TEST_CASE(a_second_mount_has_its_own_owner)
{
    constexpr const char* place = "/tmp";
    // Options are taken from left to right until one is not understood: "odd=1" leaves uid 5 and
    // gid 0, and "uid" without a value ends the parse at once. A number may be hexadecimal, so
    // 0x10 is 16.
    constexpr struct {
        const char* options;
        uid_t uid;
        gid_t gid;
    } rows[] = {{"gid=0x10,uid=5", 5, 16}, {"uid=5,odd=1,gid=6", 5, 0}, {"uid,gid=6", 0, 0}};
    for (auto [options, uid, gid] : rows) {
        REQUIRE_EQ(sys::mount("none", place, "proc", MS_MAGIC, options), 0);
        stat_record root = attributes_of(place);
        CHECK(root.inode_number == 1 && root.uid == uid && root.gid == gid, "%s", options);
        CHECK_EQ(try_reading("/tmp/self/status"), 1);
        fs_statistics figures;
        sys::statfs(place, &figures);
        CHECK(figures.type == 0x9fa0 && figures.name_length == 255);
        CHECK_EQ(sys::umount(place), 0);
    }
}

TEST_CASE(nothing_stays_behind_and_no_allocation_is_taken_for_granted)
{
    // The two figures are the inodes there are and those of them that are free; the difference is
    // what is in use.
    auto inodes_in_use = [] {
        std::string_view counts = file_text("/proc/sys/fs/inode-nr");
        return number_at(counts, 0) - number_at(counts, 1);
    };
    long before = inodes_in_use();
    for (const char* path : {"/proc/self/maps", "/proc/self/stat", "/proc/tty/drivers",
                             "/proc/swaps", "/proc/kcore", "/proc/sys/kernel/printk"}) {
        try_reading(path);
        for (const char* allocator : {"__get_free_pages", "kmem_cache_alloc"})
            fail_each_call(allocator, [&] { return try_reading(path) == 1; });
    }
    CHECK_EQ(inodes_in_use(), before);
}
