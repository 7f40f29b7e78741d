// The hooks that the built-in file systems leave empty, as a loaded file system sees them.
// @module toy_fs
// @reject Busy inodes
// @reject iput:

#include "files.h"

namespace {

// Drives a loadable file system through mount, look-up, stat, locking, fsync, rename and unload,
// and checks what its hooks return or write to the kernel log. The tests depend on their order:
// the first mounts it on /mnt, those after it use that mount, a later one replaces it with the
// "mover" flavour, and the last unmounts it and unloads the module. Tests that read the log clear
// it first, so that only their own lines count.
long mount_toy(const char* options, u32 flags = 0)
{
    return sys::mount("toy", "/mnt", "toy_fs", MS_MAGIC | flags, options);
}

} // namespace

TEST_CASE(mounting_loads_the_module)
{
    CHECK_EQ(mount_toy("fail"), -EINVAL);
    CHECK_EQ(mount_toy("plain", 0x8000), 0);
    CHECK_CONTAINS(file_text("/proc/filesystems"), "nodev\ttoy_fs\n");
    CHECK_CONTAINS(file_text("/proc/mounts"), "\ntoy /mnt toy_fs rw,flavour=plain 0 0\n");
    // The root's size is the length of the mount options. A root kept from the "fail" mount would
    // give 4 instead of 5.
    CHECK_EQ(status_of("/mnt").size, strlen("plain"), "the failed mount's root is still cached");

    fs_statistics statistics;
    CHECK_EQ(sys::statfs("/mnt", &statistics), -ENODEV);
    CHECK_EQ(sys::mkdir("/mnt/new", 0755), -EPERM);
    CHECK_EQ(try_open("/mnt/new", O_CREAT), -EACCES);
}

TEST_CASE(the_file_system_judges_names)
{
    u32 number = status_of("/mnt/Sized").inode_number;
    // Names match whatever their case, so both spellings must reach one inode.
    CHECK_EQ(status_of("/mnt/sIZED").inode_number, number);
    // This name is not trusted from the cache: each look-up yields a fresh inode.
    CHECK(status_of("/mnt/stale").inode_number != status_of("/mnt/stale").inode_number);
    CHECK_EQ(try_open("/mnt/?"), -ERANGE);
    CHECK_EQ(status_of("/mnt/alias").inode_number, status_of("/mnt").inode_number);
}

TEST_CASE(stat_revalidates_and_estimates_the_blocks)
{
    // Blocks are units of 512 bytes, worked out from the size as 1 KB data blocks plus the index
    // blocks they would need. Seven data blocks need no index. 520 need two and one above them:
    // (520 + 2 + 1) * 2 = 1046. 300'000 need 586, then 2, then 1, which gives 601'178.
    const struct {
        s32 size;
        u32 blocks;
    } rows[] = {{7 * 1024, 14},
                {9000, 20},
                {519 * 1024, 1040},
                {520 * 1024, 1046},
                {300'000 * 1024, 601'178}};
    for (const auto& row : rows) {
        CHECK_EQ(sys::truncate("/mnt/sized", row.size), 0);
        CHECK_EQ(status_of("/mnt/sized").blocks, row.blocks, "%d bytes", row.size);
    }
    // The toy shows its count of revalidations as the group, so one more stat must add exactly
    // one.
    u32 revalidations = status_of("/mnt/sized").gid;
    CHECK_EQ(status_of("/mnt/sized").gid, revalidations + 1);

    stat_record status;
    CHECK_EQ(sys::stat("/mnt/bad", &status), -EIO);
    CHECK_EQ(try_open("/mnt/bad"), -EIO);
    CHECK_EQ(try_open("/mnt/bad/name"), -EIO);
}

TEST_CASE(an_inode_is_read_once_for_all_who_wait)
{
    auto look = [](const char* path) { return spawn([=] { CHECK_EQ(status_of(path).size, 1); }); };
    // The braced list starts both children before the first wait, so their look-ups overlap. They
    // go through different directories.
    for (pid_t child : {look("/mnt/slow"), look("/mnt/sub/slow")})
        wait_for(child);
}

TEST_CASE(protected_inodes)
{
    CHECK_EQ(try_open("/mnt/immutable", O_WRONLY), -EACCES);
    CHECK_EQ(try_open("/mnt/append_only", O_WRONLY), -EPERM);
    // O_APPEND alone is accepted, as the next open shows; O_TRUNC is what is refused here.
    CHECK_EQ(try_open("/mnt/append_only", O_WRONLY | O_APPEND | O_TRUNC), -EPERM);
    int file = sys::open("/mnt/append_only", O_WRONLY | O_APPEND);
    // Dropping O_APPEND from an open file would get round the check made at open.
    CHECK_EQ(sys::fcntl(file, F_SETFL, 0), -EPERM);
    CHECK_EQ(sys::ftruncate(file, 0), -EPERM);
    for (const char* path : {"/mnt/immutable", "/mnt/append_only"}) {
        CHECK_EQ(sys::chmod(path, 0), -EPERM);
        CHECK_EQ(sys::chown(path, 1, 1), -EPERM);
        CHECK_EQ(sys::rename(path, "/mnt/new"), -EPERM);
    }
}

TEST_CASE(the_file_hears_of_locks_and_closes)
{
    clear_kernel_log();
    int file = sys::open("/mnt/sized", O_RDWR);
    CHECK_EQ(set_lock(file, F_WRLCK, 5, 1), 0);
    // The file system's refusal comes straight back, even from the call that may wait.
    CHECK_EQ(set_lock(file, F_WRLCK, 7, 1, F_SETLKW), -ENOLCK);
    lock_record lock = {F_RDLCK, SEEK_SET, 1, 1};
    CHECK(sys::fcntl(file, F_GETLK, &lock) == 0 && lock.pid == 4242);

    int on = 1;
    CHECK_EQ(sys::fcntl(file, F_SETFL, O_ASYNC | O_NONBLOCK), -ENOMEM);
    CHECK_EQ(sys::ioctl(file, FIOASYNC, &on), -ENOMEM);
    // The refused O_ASYNC must not leave the O_NONBLOCK of the same call behind.
    CHECK_EQ(sys::fcntl(file, F_GETFL), O_RDWR);

    CHECK_EQ(sys::close(file), -ENOSPC);
    CHECK_CONTAINS(kernel_log(), "toy: lock of type 2 at 5\n");
    // Type 2 is F_UNLCK. Closing releases the lock at 5; the refused one at 7 must leave nothing
    // to release.
    CHECK_EQ(occurrences(kernel_log(), "toy: lock of type 2"), 1);
}

TEST_CASE(the_common_fsync_writes_the_inode_and_the_superblock)
{
    int file = sys::open("/mnt/sized", O_RDWR);
    sys::fchmod(file, 0600);
    // Cleared after the mode change, so the lines below come from fsync. 100600 is octal: a
    // regular file with mode 0600.
    clear_kernel_log();
    CHECK_EQ(sys::fsync(file), 0);
    CHECK_CONTAINS(kernel_log(), "toy: wrote mode 100600\n");
    CHECK_CONTAINS(kernel_log(), "toy: wrote the superblock\n");
}

TEST_CASE(sockets_get_whole_vectors_and_unknown_commands)
{
    int socket = sys::open("/mnt/socket", O_RDWR);
    io_vector vector[] = {{0, 10}, {0, 20}};
    // The null addresses would fault if anything were copied. The socket gets both parts in one
    // call and answers with the sum of their lengths, 10 + 20.
    CHECK_EQ(sys::writev(socket, vector, 2), 30);
    // The toy answers with the command plus its argument, which shows that both reached it.
    CHECK_EQ(sys::fcntl(socket, 99, 1), 100);
    CHECK_EQ(sys::fcntl(socket, F_SETOWN, 1), F_SETOWN + 1);
    CHECK_EQ(sys::fcntl(socket, F_GETOWN), F_GETOWN); // the socket's own answer
    CHECK_EQ(sys::fcntl(0, 99), -EINVAL);
}

TEST_CASE(what_only_modules_call)
{
    change_setting("inode-max", 1);
    CHECK_EQ(sys::ioctl(sys::open("/mnt/sub/sized", O_RDWR), 0), 0);
}

// The toy's rename changes nothing, so only the cache can know the new name.
TEST_CASE(a_file_system_may_move_dentries_itself)
{
    CHECK_EQ(sys::rename("/mnt/sized", "/mnt/new"), 0);
    CHECK_EQ(try_open("/mnt/new"), 0);

    clear_kernel_log();
    CHECK_EQ(sys::umount_flags("/mnt", UMOUNT_FORCE), 0);
    CHECK_CONTAINS(kernel_log(), "toy: forced\n");

    CHECK_EQ(mount_toy("mover"), 0);
    CHECK_EQ(sys::rename("/mnt/sized", "/mnt/new"), 0);
    // In this flavour the cache is left for the file system to update. The toy does not do so, and
    // the new name stays unknown.
    CHECK_EQ(try_open("/mnt/new"), -ENOENT);
}

TEST_CASE(the_module_stays_while_its_file_systems_are_mounted)
{
    constexpr const char* second = "/tmp/second";
    auto mount_second = [&](const char* options) {
        return sys::mount("toy", second, "toy_fs", MS_MAGIC, options);
    };
    REQUIRE_EQ(sys::mkdir(second, 0755), 0);
    CHECK_EQ(mount_second("fail"), -EINVAL);
    CHECK_EQ(mount_second("plain"), 0);
    CHECK(unload_module("toy_fs") != 0);
    CHECK_EQ(sys::umount(second), 0);
    // The failed mount must not have upset the count of users: /mnt alone still holds the module.
    CHECK(unload_module("toy_fs") != 0);
    CHECK_CONTAINS(file_text("/proc/mounts"), "\ntoy /mnt toy_fs rw,flavour=mover 0 0\n");
    CHECK_EQ(sys::umount("/mnt"), 0);
    CHECK_EQ(unload_module("toy_fs"), 0);
    CHECK_EQ(sys::fs_type_query(FS_TYPE_INDEX, "toy_fs", 0), -EINVAL);
}
