// Mounting, remounting and unmounting.
// @before mke2fs -q -F -t ext2 -r 0 -b 1024 small.img 128
// @add small.img:/small.img
// @expect VFS: Mounted root (ext2 filesystem).
// @reject Busy inodes
// @reject iput:

#include "files.h"

namespace {

// The flags replace those of the mount instead of adding to them. Without MS_MAGIC, flags and data
// would be ignored, as the last mount in flags_are_listed_and_obeyed shows.
long remount(const char* path, u32 flags, const char* data = nullptr)
{
    return sys::mount(nullptr, path, nullptr, MS_MAGIC | MS_REMOUNT | flags, data);
}

} // namespace

TEST_CASE(the_types_are_listed_in_order)
{
    char name[16];
    // Indexes start at 0, so the count is itself the first index that must be refused.
    long count = sys::fs_type_query(FS_TYPE_COUNT, 0, 0);
    CHECK(file_text("/proc/filesystems").starts_with("\text2\nnodev\tproc\n"));
    CHECK_EQ(sys::fs_type_query(FS_TYPE_INDEX, "proc", 0), 1);
    CHECK_EQ(sys::fs_type_query(FS_TYPE_INDEX, "Proc", 0), -EINVAL);
    CHECK_EQ(sys::fs_type_query(FS_TYPE_NAME, 1, +name), 0);
    CHECK_EQ(+name, "proc");
    CHECK_EQ(sys::fs_type_query(FS_TYPE_NAME, count, +name), -EINVAL);
}

TEST_CASE(refusals)
{
    // This occupies /dev/ram1 and /mnt for the rows below. /dev/ram0 is busy too, as it holds the
    // root, and /dev/ram2 has no file system to find.
    mount_small_image();
    sys::mknod("/tmp/no_driver", S_IFBLK | 0600, make_device(200, 0));
    sys::mknod("/tmp/no_major", S_IFBLK | 0600, make_device(255, 0));
    const struct {
        const char* device;
        const char* directory;
        const char* type;
        int error;
    } rows[] = {
        {"/dev/ram1", "/tmp", "ext2", -EBUSY},     {"/dev/ram0", "/tmp", "ext2", -EBUSY},
        {"none", "/mnt", "proc", -EBUSY},          {"none", "/dev/null", "proc", -ENOTDIR},
        {"none", "/missing", "proc", -ENOENT},     {"none", "/tmp", "unknown", -ENODEV},
        {"none", "/tmp", bad_pointer(), -EFAULT},  {"/dev/ram2", "/tmp", "ext2", -EINVAL},
        {"/dev/null", "/tmp", nullptr, -ENOTBLK},  {"/tmp/no_driver", "/tmp", "ext2", -ENOTBLK},
        {"/tmp/no_major", "/tmp", "ext2", -ENXIO},
    };
    for (const auto& row : rows)
        CHECK_EQ(sys::mount(row.device, row.directory, row.type, 0, nullptr), row.error, "row %d",
                 &row - rows);

    CHECK_EQ(remount("/mnt", 0, bad_pointer()), -EFAULT);
    // A directory inside a mount will not do: remount and umount want its root, though umount also
    // takes the device, as below.
    CHECK_EQ(remount("/mnt/lost+found", 0), -EINVAL);
    CHECK_EQ(sys::umount("/mnt/lost+found"), -EINVAL);
    CHECK_EQ(sys::umount("/dev/ram2"), -ENOENT);
    CHECK_EQ(sys::rmdir("/mnt"), -EBUSY);
    CHECK_EQ(sys::umount("/dev/ram1"), 0);

    // A path that is only "/" stays below whatever covers the root.
    CHECK_EQ(sys::mount("none", "/", "proc", 0, nullptr), 0);
    CHECK_EQ(sys::mount("none", "/", "proc", 0, nullptr), -EBUSY);
    // The step over "." crosses into the mounted proc, so this path names the root that umount
    // needs.
    CHECK_EQ(sys::umount("/."), 0);
}

// Texts are read up to the end of their area, and the stack's area ends where user memory does.
TEST_CASE(texts_at_the_top_of_the_stack_are_read)
{
    constexpr address_t user_memory_end = 0x80000000;
    in_child([] {
        // The text takes the five bytes from 0x7ffffff7 to 0x7ffffffb, leaving four before the end
        // of user memory. Reading a fixed, larger amount would run past it, so the kernel has to
        // make do with what is there. A child does this because it overwrites the top of its own
        // stack.
        char* type = reinterpret_cast<char*>(user_memory_end - sizeof(u32) - sizeof "proc");
        memcpy(type, "proc", sizeof "proc");
        CHECK_EQ(sys::mount("none", "/mnt", type, 0, type), 0);
        CHECK_EQ(sys::umount("/mnt"), 0);
    });
}

TEST_CASE(flags_are_listed_and_obeyed)
{
    mount_small_image(MS_NOSUID | MS_NOEXEC);
    CHECK(file_text("/proc/mounts").starts_with("/dev/root / ext2 rw 0 0\n"));
    CHECK_CONTAINS(file_text("/proc/mounts"), "\n/dev/ram1 /mnt ext2 rw,noexec,nosuid 0 0\n");
    // The nodes and the file must be made now, while the mount is still writable.
    sys::mknod("/mnt/null", S_IFCHR | 0666, make_device(1, 3));
    sys::mknod("/mnt/fifo", S_IFIFO | 0666, 0);
    make_file("/mnt/file", "text");

    // With the clock at 1000, a read that updates the access time cannot leave it at 1. Each round
    // sets it back to 1 first, and only MS_NOATIME may keep it there: MS_NODIRATIME concerns
    // directories alone.
    file_times long_ago = {1, 1};
    s32 now = 1000;
    sys::stime(&now);
    for (u32 flags : {0U, MS_NOATIME, MS_NODIRATIME}) {
        CHECK_EQ(remount("/mnt", flags), 0);
        sys::utime("/mnt/file", &long_ago);
        file_text("/mnt/file");
        CHECK_EQ(status_of("/mnt/file").access_time == 1, flags == MS_NOATIME);
    }

    CHECK_EQ(remount("/mnt", MS_RDONLY), 0);
    // Writing to a device or a fifo does not change the disk, so both still open for writing. Yet
    // access() below reports -EROFS for the same device.
    CHECK_EQ(try_open("/mnt/null", O_WRONLY | O_TRUNC), 0);
    CHECK_EQ(try_open("/mnt/fifo", O_RDWR), 0);
    for (long result : {sys::open("/mnt/file", O_WRONLY), sys::creat("/mnt/new", 0644),
                        sys::unlink("/mnt/file"), sys::chmod("/mnt/file", 0),
                        sys::chown("/mnt/file", 1, 1), sys::utime("/mnt/file", nullptr),
                        sys::truncate("/mnt/file", 0), sys::access("/mnt/null", W_OK)})
        CHECK_EQ(result, -EROFS);

    CHECK_EQ(remount("/mnt", MS_RDONLY | MS_NODEV), 0);
    CHECK_EQ(try_open("/mnt/null"), -EACCES);
    CHECK_CONTAINS(file_text("/proc/mounts"), " /mnt ext2 ro,nodev 0 0\n");
    CHECK_EQ(sys::umount("/mnt"), 0);

    // Without MS_MAGIC neither the read-only flag nor the bad data pointer is looked at, so the
    // mount is "rw".
    CHECK_EQ(sys::mount("/dev/ram1", "/mnt", nullptr, MS_RDONLY, bad_pointer()), 0);
    CHECK_CONTAINS(file_text("/proc/mounts"), " /mnt ext2 rw 0 0\n");
    // The text is still there, so none of the refused calls had touched the file.
    CHECK_EQ(file_text("/mnt/file"), "text");
    CHECK_EQ(sys::umount("/mnt"), 0);
}

TEST_CASE(special_files_have_no_size_on_the_disk)
{
    mount_small_image();
    sys::mknod("/mnt/null", S_IFCHR | 0666, make_device(1, 3));
    sys::mknod("/mnt/fifo", S_IFIFO | 0666, 0);
    CHECK_EQ(sys::truncate("/mnt/null", 100), 0);
    // Opening for both reading and writing does not wait for a partner. The six unread bytes must
    // not end up as a size on the disk, and an open fifo does not prevent the change to read-only.
    int fifo = sys::open("/mnt/fifo", O_RDWR);
    CHECK_EQ(write_all(fifo, "unread"), 0);
    CHECK_EQ(remount("/mnt", MS_RDONLY), 0);
    sys::close(fifo);
    CHECK_EQ(sys::umount("/mnt"), 0);

    // Mounting by hand keeps what was written; mount_small_image would copy the fresh image over
    // it. The sizes now come from the disk.
    CHECK_EQ(sys::mount("/dev/ram1", "/mnt", "ext2", 0, nullptr), 0);
    CHECK_EQ(status_of("/mnt/null").size, 0);
    CHECK_EQ(status_of("/mnt/fifo").size, 0);
    CHECK_EQ(sys::umount("/mnt"), 0);
}

TEST_CASE(a_file_system_in_use_stays)
{
    mount_small_image();
    sys::chdir("/mnt/lost+found");
    CHECK_EQ(sys::umount("/mnt"), -EBUSY);
    sys::chdir("../..");

    int writer = new_file("/mnt/file");
    int reader = sys::open("/mnt/file", O_RDONLY);
    CHECK_EQ(remount("/mnt", MS_RDONLY), -EBUSY);
    sys::close(writer);
    // The file has lost its last name but lives on through `reader`. Closing that will free its
    // blocks, which is a write, so read-only is still refused.
    sys::unlink("/mnt/file");
    CHECK_EQ(remount("/mnt", MS_RDONLY), -EBUSY);
    CHECK_EQ(sys::umount("/mnt"), -EBUSY);

    fs_statistics by_file;
    device_fs_statistics by_device;
    CHECK_EQ(sys::fstatfs(reader, &by_file), 0);
    CHECK_EQ(sys::ustat(make_device(1, 1), &by_device), 0);
    CHECK_EQ(by_device.free_blocks, by_file.free_blocks);
    CHECK_EQ(by_device.free_files, by_file.free_files);
    CHECK_EQ(sys::fstatfs(pipe_ends{}.reader, &by_file), -ENODEV);

    sys::close(reader);
    CHECK_EQ(sys::umount("/mnt"), 0);
    CHECK_EQ(sys::ustat(make_device(1, 1), &by_device), -EINVAL);
    // The mount is gone, and the directory beneath it is empty.
    CHECK_EQ(try_open("/mnt/lost+found"), -ENOENT);
}

TEST_CASE(the_table_ends_with_a_whole_line)
{
    std::string before{file_text("/proc/mounts")};
    // 4092 slashes and "mnt" make 4095 characters, the longest path that fits with its terminator.
    // It still names /mnt, but as the device name it makes the line too long for the table, which
    // must drop it whole instead of cutting it.
    std::string long_name = std::string(PATH_MAX - 4, '/') + "mnt";
    CHECK_EQ(sys::mount(long_name.c_str(), long_name.c_str(), "proc", 0, nullptr), 0);
    // The mount itself did succeed, as the device number shows.
    CHECK_EQ(status_of("/mnt").device, make_device(0, 2));
    CHECK_EQ(file_text("/proc/mounts"), before);
    CHECK_EQ(sys::umount("/mnt"), 0);
}

TEST_CASE(unmounting_the_root_makes_it_read_only)
{
    // The root cannot go away, so unmounting it only makes it read-only, and doing so twice is no
    // error. A remount without flags makes it writable again.
    CHECK_EQ(sys::umount("/"), 0);
    CHECK_EQ(try_open("/tmp/new", O_CREAT), -EROFS);
    CHECK_EQ(sys::umount("/"), 0);
    CHECK_EQ(remount("/", 0), 0);
    CHECK_EQ(try_open("/tmp/new", O_CREAT), 0);
}
