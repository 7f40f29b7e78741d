// Entries that a module adds, and what becomes of their users when they go.
// @module proc_entries
// @reject already free
// @reject using deleted entry

#include "files.h"

// The cases after this one use relative names such as "text", so they need both the module loaded
// here and /proc/trial as the working directory.
TEST_CASE_IN_INIT(new_entries_get_defaults)
{
    // Counted before the module is loaded, so that the check at the end shows that /proc gained
    // exactly one link, for the new directory.
    u32 root_links = attributes_of("/proc/.").link_count;
    REQUIRE_EQ(load_module("proc_entries"), 0);
    REQUIRE_EQ(sys::chdir("/proc/trial"), 0);
    CHECK_EQ(names_in("."), ". .. static inner hook link broken records text control ");
    CHECK_EQ(attributes_of("text").mode, S_IFREG | 0444);
    CHECK_EQ(attributes_of("inner").mode, S_IFDIR | 0555);
    CHECK_EQ(attributes_of("inner").link_count, 2);
    CHECK_EQ(attributes_of("/proc").link_count, root_links + 1);
}

TEST_CASE(readers_and_links)
{
    for (size_t piece_size : {1, 5, 10000})
        for (const char* name : {"text", "static", "link"})
            CHECK_EQ(read_in_pieces(name, piece_size), "open for reading\n", "%s", name);
    CHECK_EQ(file_text("records"), "record 0\nrecord 1\nrecord 2\n");
    CHECK_EQ(try_reading("broken"), -EIO);
    CHECK_EQ(try_reading("control"), 0);
    CHECK_EQ(target_of("link"), "text");

    descriptor file{sys::open("static", O_RDWR)};
    // Only four bytes are left before the end of the mapping, so the read of 100 below can store
    // no more than those and returns 4.
    char* last_bytes = map_anonymous(4 * KB) + 4 * KB - 4;
    CHECK_EQ(sys::write(file, "x", 1), -EIO);
    CHECK_EQ(sys::read(file, bad_pointer(), 1), -EFAULT);
    CHECK_EQ(sys::read(file, last_bytes, 100), 4);
    // The failed read moved nothing and the short one moved 4, so 4 + 5 is 9. Opened for both
    // ways, the text is "open for both", whose bytes 9 to 12 are "both"; the position is then 13,
    // and a step of -14 would end below zero.
    CHECK_EQ(sys::lseek(file, 5, SEEK_CUR), 9);
    CHECK_EQ(sys::read(file, last_bytes, 4), 4);
    CHECK_EQ(std::string_view(last_bytes, 4), "both");
    CHECK_EQ(sys::lseek(file, -14, SEEK_CUR), -EINVAL);
    CHECK_EQ(sys::lseek(file, 0, SEEK_END), -EINVAL);
    // Cut to 32 bits this position would be 0, and the read would return 1.
    CHECK_EQ(sys::pread(file, last_bytes, 1, s64{1} << 32), 0);
}

TEST_CASE(scsi_files_go_to_the_hook)
{
    constexpr const char* path = "/proc/scsi/adapter";
    static char bytes[6000] = {42};
    descriptor file{sys::open(path, O_RDWR)};
    CHECK_EQ(read_in_pieces(path, 7), "No low-level scsi modules are currently present\n");
    CHECK_EQ(sys::write(file, bytes, 1), -ENOPKG);

    write_file("hook", "on");
    // A write may bring 3072 bytes at most; one more is refused.
    CHECK_EQ(sys::write(file, bytes, 3073), -EOVERFLOW);
    CHECK_EQ(sys::write(file, bytes, 3072), 42);
    CHECK_EQ(sys::read(file, bytes, sizeof bytes), 5000);
    CHECK_EQ(bytes[4999], static_cast<char>(4999));
}

TEST_CASE(an_entry_in_use_is_freed_by_its_last_user)
{
    {
        descriptor first{sys::open("records", O_RDONLY)}, second{sys::open("records", O_RDONLY)};
        write_file("control", "records");
        CHECK(kernel_log().ends_with("remove_proc_entry: trial/records busy, count=1\n"));
        char byte;
        CHECK_EQ(sys::read(first, &byte, 1), -EINVAL);
        CHECK_EQ(try_reading("records"), -ENOENT);
    }
    CHECK(kernel_log().ends_with("de_put: deferred delete of records\n"));

    CHECK_EQ(sys::unlink("broken"), 0);
    CHECK_CONTAINS(kernel_log(), "proc_file_unlink: deleting trial/broken\n");
    CHECK_EQ(sys::unlink("/proc/uptime"), -EPERM);
    // Comes after the unlink of "broken", which needs the rights given up here.
    sys::setuid(1);
    CHECK_EQ(sys::unlink("text"), -EACCES);
}

TEST_CASE(a_module_can_go_while_its_entries_are_open)
{
    descriptor files[] = {descriptor{sys::open("text", O_RDONLY)},
                          descriptor{sys::open("static", O_RDONLY)},
                          descriptor{sys::open(".", O_RDONLY)}};
    CHECK_EQ(sys::unlink("static"), 0);
    CHECK_EQ(unload_module("proc_entries"), 0);

    // The new entries have the numbers of the old ones.
    REQUIRE_EQ(load_module("proc_entries"), 0);
    // An absolute path, since the working directory is still the removed one, where the last check
    // finds no "text".
    CHECK_EQ(file_text("/proc/trial/text"), "open for reading\n");
    char bytes[64];
    for (int file : files)
        CHECK(sys::read(file, bytes, 1) < 0 && sys::getdents(file, bytes, sizeof bytes) < 0);
    CHECK(try_reading("text") < 0);
}

TEST_CASE(closing_those_files_called_nothing_in_the_module)
{
    CHECK_EQ(unload_module("proc_entries"), 0);
    CHECK_EQ(sys::access("/proc/trial", 0), -ENOENT);
}
