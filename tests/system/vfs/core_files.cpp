// When a core file is written, what is in it, and that a debugger can read it.
// @helper crash
// @module test_disk
// @before mke2fs -q -F -t ext2 -r 0 disk.img 1024
// @disk
// @after debugfs -R 'dump core core' disk.img
// @after gdb-multiarch -batch -nx -ex bt -ex 'p/x $s0' -ex 'p/x planted' "$BUILD/tests/helpers/crash.elf" core >gdb.txt 2>&1
// @after tr '\n' ' ' <gdb.txt | grep -E 'by .?/bin/crash now.*SIGSEGV.*#0 .*innermost.*#1 .*outer.*#2 .*program_main.*0x5eed1234.*0xfeedc0de'

#include "abi/elf.h"
#include "support/harness.h"

namespace {

constexpr int dumped = SIGSEGV | wait_status::dumped_core;

int crash_with_limit(u32 bytes)
{
    resource_limit limit{bytes, RLIM_INFINITY};
    sys::setrlimit(RLIMIT_CORE, &limit);
    return run_program({"/bin/crash", "now"});
}

template <typename Record>
Record record_at(size_t offset)
{
    Record record{};
    descriptor core{int(sys::open("core", O_RDONLY))};
    CHECK_EQ(sys::pread(core, &record, sizeof record, offset), sizeof record);
    return record;
}

} // namespace

TEST_CASE(no_core_file_where_it_would_do_harm)
{
    sys::chdir("/tmp");
    CHECK_EQ(crash_with_limit(4095), SIGSEGV);
    CHECK_EQ(sys::access("core", F_OK), -ENOENT);

    write_file("victim", "precious");
    for (auto make_link : {+[] { return sys::link("victim", "core"); },
                           +[] { return sys::symlink("victim", "core"); }}) {
        make_link();
        CHECK_EQ(crash_with_limit(RLIM_INFINITY), SIGSEGV);
        CHECK_EQ(file_text("victim"), "precious");
        sys::unlink("core");
    }

    // A program that the user may not read keeps its contents to itself.
    sys::chmod("/bin/crash", 0711);
    sys::setuid(100);
    CHECK_EQ(crash_with_limit(RLIM_INFINITY), SIGSEGV);
}

TEST_CASE(the_layout_of_a_core_file)
{
    REQUIRE_EQ(run_shell("insmod /lib/modules/test_disk.o && mount /dev/hda /mnt"), 0);
    sys::chdir("/mnt");

    // The limit is reached at the first area that has contents, which leaves only the code.
    CHECK_EQ(crash_with_limit(4096), dumped);
    CHECK_EQ(record_at<elf::header>(0).segment_count, 2);

    CHECK_EQ(crash_with_limit(RLIM_INFINITY), dumped);
    stat_record status;
    sys::stat("core", &status);
    CHECK_EQ(status.mode, S_IFREG | 0600);

    auto header = record_at<elf::header>(0);
    CHECK_EQ(header.type, elf::file_type::core);
    auto segment = [](size_t index) { return record_at<elf::segment>(52 + 32 * index); };
    CHECK_EQ(segment(0).file_size, 1288);
    CHECK_EQ(segment(1).file_size, 0);
    elf::segment stack = segment(header.segment_count - 1);
    CHECK_EQ(stack.address + stack.memory_size, 0x80000000);
    CHECK_EQ(stack.offset + stack.file_size, status.size);

    size_t offset = segment(0).offset;
    for (auto [type, size] : {std::pair{1, 256}, {3, 128}, {4, 856}}) {
        auto note = record_at<elf::core_note_header>(offset);
        CHECK_EQ(note.type, type);
        CHECK_EQ(note.data_size, size);
        offset += sizeof note + size;
    }

    sys::chdir("/");
    CHECK_EQ(sys::umount("/mnt"), 0);
}
