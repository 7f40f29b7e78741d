// Directories, links, and what an inode says about who may use it.
// @before bash $HERE/disk.sh make
// @disk
// @module test_disk
// @after bash $HERE/disk.sh judge
// @seconds 120

#include "volume.h"

#include <set>

namespace {

// Opened for reading, because an immutable or append-only file refuses a plain open for writing.
// The temporary descriptor lives until the ioctl has returned.
long set_flags(const char* path, u32 flags)
{
    return sys::ioctl(descriptor{sys::open(path, O_RDONLY)}, EXT2_SET_FLAGS, &flags);
}

u32 word_of(const char* path, unsigned request)
{
    u32 word = ~0U;
    CHECK_EQ(sys::ioctl(descriptor{sys::open(path, O_RDONLY)}, request, &word), 0);
    return word;
}

// Sets the effective and the permitted capabilities of the calling process and leaves none to
// inherit. What is dropped from the permitted set cannot be regained, so the tests call this in a
// child.
void keep_only(capability_set kept)
{
    capability_header header = {CAPABILITY_VERSION, 0};
    capability_data sets = {kept, kept, 0};
    REQUIRE_EQ(sys::capset(&header, &sets), 0);
}

} // namespace

TEST_CASE(a_directory_is_listed_a_block_at_a_time)
{
    volume disk{image::plain};
    CHECK_EQ(sys::mkdir("d", 0755), 0);
    for (int index = 0; index < 200; ++index)
        put_file(formatted("d/%08d", index));
    CHECK_EQ(status_of("d").size, 4096);
    {
        descriptor directory{sys::open("d", O_RDONLY)};
        // Records of 16 bytes: "." and ".." with 62 names fill the first block, then come 64, 64
        // and the last 10, which adds up to 200 files in four blocks.
        for (int count : {64, 64, 64, 10, 0})
            CHECK_EQ(next_names(directory).size(), count);
        char byte;
        CHECK_EQ(sys::read(directory, &byte, 1), -EISDIR);
    }

    // The first record of a block and a later one are freed differently; both are used again.
    for (const char* name : {"d/00000062", "d/00000100"})
        CHECK_EQ(sys::unlink(name), 0);
    put_file("d/new-one1");
    put_file("d/new-one2");
    {
        descriptor directory{sys::open("d", O_RDONLY)};
        // Skips to the second block, which began with 00000062. 00000100 was 38 places further on,
        // and since the new names are as long as the old ones, they fit exactly into the two gaps.
        CHECK_EQ(sys::lseek(directory, KB, SEEK_SET), KB);
        std::vector names = next_names(directory);
        CHECK_EQ(names.at(0), "new-one1");
        CHECK_EQ(names.at(38), "new-one2");
    }
    CHECK_EQ(sys::rmdir("d"), -ENOTEMPTY);
    CHECK_EQ(sys::link("d", "e"), -EPERM);
    CHECK_EQ(try_open(std::string(255, 'n').c_str(), O_CREAT), 0);
    CHECK_EQ(try_open(std::string(256, 'n').c_str(), O_CREAT), -ENAMETOOLONG);
    disk.hand_in("listed");
}

TEST_CASE(a_listing_survives_changes_under_it)
{
    volume disk{image::plain, slow_disk};
    constexpr int files = 300; // in more blocks than an inode has slots
    // 40 digits make records of 48 bytes, 21 to a block. The 300 names need 15 blocks, so the last
    // ones are found only through the indirect block.
    auto name_of = [](int index) { return std::string{formatted("%040d", index).c_str()}; };
    CHECK_EQ(sys::mkdir("d", 0755), 0);
    sys::chdir("d");
    for (int index = 0; index < files; ++index)
        put_file(name_of(index).c_str());
    disk.mount_afresh();
    sys::chdir("d");
    CHECK_EQ(try_open(name_of(files - 1).c_str(), O_RDONLY), 0);
    CHECK_EQ(try_open(name_of(files).c_str(), O_RDONLY), -ENOENT);

    // The record that the position points at goes, and a shorter one is laid over its start.
    {
        descriptor directory{sys::open(".", O_RDONLY)};
        std::multiset<std::string> seen;
        // The size is small so that a numbered name ends its answer. The removals below rely on
        // this: the name after names.back() must not have been handed out yet.
        for (std::vector<std::string> names; !(names = next_names(directory, 60)).empty();) {
            seen.insert(names.begin(), names.end());
            // ".", ".." and the "replaces" names are no numbers and become -1, so they set off no
            // changes.
            long index = parse_number(names.back()).value_or(-1);
            if (index >= 0 && index % 3 == 0) {
                CHECK_EQ(sys::unlink(name_of(index).c_str()), 0);
                CHECK_EQ(sys::unlink(name_of(index + 1).c_str()), 0);
                put_file(formatted("replaces %050ld", index));
            }
        }
        // Of each three names the first was seen before it went, the second was removed unseen,
        // and the third stays. The multiset also catches a name that is listed twice.
        for (int index = 0; index < files; ++index)
            CHECK_EQ(seen.count(name_of(index)), index % 3 != 1, "name %d", index);
    }
    disk.hand_in("changed while listed");
}

TEST_CASE(renames_keep_parents_and_link_counts_right)
{
    volume disk{image::grouped};
    for (const char* name : {"a", "b", "a/moved", "b/empty", "b/full"})
        CHECK_EQ(sys::mkdir(name, 0755), 0);
    put_file("b/full/file", "old");
    auto links = [](const char* path) { return status_of(path).link_count; };

    CHECK_EQ(sys::rename("a/moved", "b/full"), -ENOTEMPTY);
    CHECK_EQ(sys::rename("a/moved", "b/moved"), 0);
    CHECK_EQ(links("a"), 2);
    // Two links of its own and one from the ".." of each subdirectory: "empty", "full" and "moved"
    // make 5. When "moved" replaces "empty", one goes away again.
    CHECK_EQ(links("b"), 5);
    CHECK_EQ(sys::rename("b/moved", "b/empty"), 0);
    CHECK_EQ(links("b"), 4);

    // A name takes the type of its new owner, and an open file outlives its last name.
    u32 free_inodes = figures().free_files;
    CHECK_EQ(sys::symlink("target", "link"), 0);
    {
        descriptor old{sys::open("b/full/file", O_RDONLY)};
        CHECK_EQ(sys::rename("link", "b/full/file"), 0);
        char text[3];
        CHECK_EQ(sys::read(old, text, sizeof(text)), 3);
        // The symbolic link has taken an inode, and the replaced file keeps its own while it is
        // open. Closing it gives that one back, so the count returns to where it was.
        CHECK_EQ(figures().free_files, free_inodes - 1);
    }
    CHECK_EQ(figures().free_files, free_inodes);
    disk.hand_in("renamed");
}

TEST_CASE(every_type_is_stored)
{
    constexpr struct {
        const char* name;
        mode_t mode;
        u32 device, type;
    } rows[] = {
        {"file", S_IFREG | 0640, 0, 1},       {"char", S_IFCHR | 0600, 0x0103, 3},
        {"block", S_IFBLK | 0604, 0x0102, 4}, {"fifo", S_IFIFO | 0444, 0, 5},
        {"socket", S_IFSOCK | 0700, 0, 0},
    };
    volume disk{image::grouped};
    for (const auto& row : rows)
        CHECK_EQ(sys::mknod(row.name, row.mode, row.device), 0, "%s", row.name);
    CHECK_EQ(sys::link("char", "again"), 0);
    CHECK_EQ(sys::unlink("again"), 0);
    disk.mount_afresh();

    u32 root = disk.peek(group::inode_table) * KB + 128;
    std::string records = disk.bytes_at(disk.peek(disk_inode::slot(0) + root) * KB, KB);
    for (const auto& row : rows) {
        CHECK_EQ(status_of(row.name).mode, row.mode);
        CHECK_EQ(status_of(row.name).special_device, row.device);
        // In a directory record the type is the byte just before the name.
        CHECK_EQ(records[records.find(row.name) - 1], row.type, "%s", row.name);
    }
    CHECK_EQ(sys::unlink("block"), 0);
    disk.hand_in("types");
}

TEST_CASE(links_short_and_long)
{
    // The inode has 60 bytes for a target, including the zero at its end. So 59 need no block,
    // while 60 take one of 1 KB, which is 2 sectors. What does not fit into that block is cut off
    // at 1023.
    constexpr struct {
        u32 length, kept, sectors;
    } rows[] = {{59, 59, 0}, {60, 60, 2}, {2000, 1023, 2}};
    // A dot, length - 5 slashes and "file" add up to `length`. Repeated slashes count as one, so a
    // target of any length still leads to "file".
    auto target = [](u32 length) { return "." + std::string(length - 5, '/') + "file"; };

    volume disk{image::plain};
    put_file("file", "found");
    for (const auto& row : rows)
        CHECK_EQ(sys::symlink(target(row.length).c_str(), formatted("%u", row.length)), 0);
    disk.mount_afresh();
    for (auto [length, kept, sectors] : rows) {
        formatted name("%u", length);
        CHECK_EQ(status_of(name).blocks, sectors);
        std::string text(4 * KB, '?');
        CHECK_EQ(sys::readlink(name, text.data(), 4), 4);
        // The byte after the four asked for must be left alone.
        CHECK_EQ(text[4], '?');
        text.resize(sys::readlink(name, text.data(), text.size()));
        CHECK_EQ(text, target(length).substr(0, kept));
        if (kept == length)
            CHECK_EQ(file_text(name), "found");
    }
    CHECK_EQ(sys::readlink("60", bad_pointer(), 10), -EFAULT);
    disk.hand_in("links");
}

TEST_CASE(directories_are_preallocated_when_the_disk_asks)
{
    volume disk{volume::unmounted{}, image::grouped};
    disk.patch(super::compatible, 1);
    // Three blocks for each new directory, hence the 6 sectors checked below.
    disk.patch(super::directory_preallocation, 3);
    disk.mount_afresh();
    for (const char* name : {"kept", "grown", "removed"})
        CHECK_EQ(sys::mkdir(name, 0755), 0);
    CHECK_EQ(status_of("kept").blocks, 6);
    // Records of 248 bytes: four fit behind the 24 bytes of "." and "..", and the fifth needs a
    // second block. The size grows, but the sectors do not, as that block was already set aside.
    for (int index = 0; index < 5; ++index)
        put_file(formatted("grown/%0240d", index));
    CHECK_EQ(status_of("grown").size, 2 * KB);
    CHECK_EQ(status_of("grown").blocks, 6);
    CHECK_EQ(sys::rmdir("removed"), 0);
    disk.hand_in("preallocated directories");
}

TEST_CASE(a_new_inode_inherits_from_its_directory)
{
    constexpr gid_t team = 55;
    volume disk{volume::unmounted{}, image::plain};
    // Patched before the mount, so the root directory is read with both flags. Only one of them is
    // passed on, and the other is not even shown for the root itself.
    disk.patch(disk_inode::flags + plain::inode_at(plain::root_inode),
               ext2_flag::indexed | ext2_flag::no_access_time);
    disk.mount_afresh();
    CHECK_EQ(sys::mkdir("d", 0755), 0);
    CHECK_EQ(word_of("d", EXT2_GET_FLAGS), ext2_flag::no_access_time);
    CHECK_EQ(word_of(".", EXT2_GET_FLAGS), ext2_flag::no_access_time);

    CHECK_EQ(sys::chown("d", 0, team), 0);
    put_file("d/own");
    CHECK_EQ(status_of("d/own").gid, 0);
    CHECK_EQ(disk.remount(0, "grpid"), 0);
    put_file("d/by_option");
    CHECK_EQ(status_of("d/by_option").gid, team);
    // Ends the effect of "grpid"; otherwise the next check could not tell whether the set-group-ID
    // bit of "d" did the work.
    CHECK_EQ(disk.remount(0), 0);
    CHECK_EQ(sys::chmod("d", S_ISGID | 0755), 0);
    CHECK_EQ(sys::mkdir("d/by_mode", 0700), 0);
    CHECK_EQ(status_of("d/by_mode").gid, team);
    CHECK_EQ(status_of("d/by_mode").mode, S_IFDIR | S_ISGID | 0700);

    // An owner that the disk cannot hold must not turn into root.
    CHECK_EQ(sys::chown("d/own", 0x10000, 0x10000), 0);
    disk.mount_afresh();
    CHECK(status_of("d/own").uid != 0 && status_of("d/own").gid != 0);
    disk.hand_in("inheritance");
}

TEST_CASE(flags_and_generations)
{
    volume disk{image::plain};
    put_file("own");
    put_file("other");
    sys::chown("own", user, user);
    u32 generation = 77;
    auto set_generation = [](const char* path, u32* value) {
        return sys::ioctl(descriptor{sys::open(path, O_RDONLY)}, EXT2_SET_GENERATION, value);
    };
    // The child gives up root for good, while the parent still needs it to set the immutable and
    // append-only flags.
    in_child([&] {
        become_user();
        CHECK_EQ(set_flags("own", ext2_flag::immutable), -EPERM);
        CHECK_EQ(set_flags("other", ext2_flag::no_access_time), -EPERM);
        CHECK_EQ(set_flags("own", ext2_flag::no_access_time | ext2_flag::indexed), 0);
        CHECK_EQ(word_of("own", EXT2_GET_FLAGS), ext2_flag::no_access_time);
        CHECK_EQ(set_generation("other", &generation), -EPERM);
        CHECK_EQ(set_generation("own", bad_pointer<u32>()), -EFAULT);
        CHECK_EQ(word_of("own", EXT2_GET_GENERATION), 1);
        CHECK_EQ(set_generation("own", &generation), 0);
    });
    CHECK_EQ(set_flags("own", ext2_flag::immutable), 0);
    CHECK_EQ(set_flags("other", ext2_flag::append_only), 0);
    // The first pass sees the flags as they were just set, the second as they were read back from
    // the disk.
    for (int mounts = 0; mounts < 2; ++mounts, disk.mount_afresh()) {
        CHECK_EQ(try_open("own", O_WRONLY), -EACCES);
        CHECK_EQ(try_open("other", O_WRONLY), -EPERM);
        CHECK_EQ(word_of("own", EXT2_GET_GENERATION), generation);
    }
    CHECK_EQ(set_flags("own", 0), 0);
    CHECK_EQ(try_open("own", O_WRONLY), 0);
    CHECK_EQ(disk.remount(MS_RDONLY), 0);
    CHECK_EQ(set_flags("own", 0), -EROFS);
    CHECK_EQ(set_generation("own", &generation), -EROFS);
    CHECK_EQ(sys::ioctl(descriptor{sys::open("own", O_RDONLY)}, EXT2_GET_FLAGS + 9), -ENOTTY);
}

TEST_CASE(writing_takes_set_id_bits_away)
{
    constexpr struct {
        bool privileged;
        // 02644 has no execute bit for the group. There the bit does not mean set-group-ID but
        // marks mandatory locking, so writing leaves it.
        mode_t before, after;
    } rows[] = {{false, 06755, 0755}, {false, 02644, 02644}, {true, 06755, 06755}};
    volume disk{image::plain};
    for (auto row : rows) {
        descriptor file{sys::creat("file", 0644)};
        sys::fchmod(file, row.before);
        // The child writes through the descriptor it inherits, so dropping its capabilities
        // affects neither the parent nor the later rows.
        in_child([&] {
            keep_only(row.privileged ? capability_bit(capability::keep_set_id) : 0);
            write_at(file, 0, "x");
        });
        CHECK_EQ(status_of("file").mode, S_IFREG | row.after);
    }
}

TEST_CASE(modes_and_the_capabilities_that_override_them)
{
    constexpr capability_set search = capability_bit(capability::dac_read_search);
    // Only one class of bits counts, even if another would allow more: an owner with 0066 is
    // refused, and so is a group member who wants to write with 0046. The search capability opens
    // files for reading and passes through "closed", but never grants writing.
    constexpr struct {
        const char* path;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        capability_set capabilities;
        u32 flags;
        int error;
    } rows[] = {
        {"file", 0, 0, 0066, 0, O_RDONLY, -EACCES},
        {"file", user, 0, 0040, 0, O_RDONLY, 0},
        {"file", user, 0, 0046, 0, O_RDWR, -EACCES},
        {"file", user, user, 0002, 0, O_WRONLY, 0},
        {"file", user, user, 0, capability_bit(capability::dac_override), O_RDWR, 0},
        {"file", user, user, 0, search, O_RDONLY, 0},
        {"file", user, user, 0, search, O_RDWR, -EACCES},
        {"closed/file", 0, 0, 0400, 0, O_RDONLY, -EACCES},
        {"closed/file", 0, 0, 0400, search, O_RDONLY, 0},
    };
    volume disk{image::plain};
    sys::mkdir("closed", 0600);
    for (const auto& row : rows) {
        // Runs in the parent, which has kept its capabilities and so can reopen a file that the
        // previous row left without any mode bits.
        put_file(row.path);
        sys::chown(row.path, row.uid, row.gid);
        sys::chmod(row.path, row.mode);
        in_child([&] {
            keep_only(row.capabilities);
            CHECK_EQ(try_open(row.path, row.flags), row.error, "row %d", &row - rows);
        });
    }
}
