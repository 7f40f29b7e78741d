// Tasks that race over a few names on a slow disk, and calls that run out of memory, leave no
// reference behind and no damage.
// @before mke2fs -q -F -t ext2 -r 0 -b 1024 -N 1024 disk.img 2048
// @disk
// @module test_disk
// @seconds 300
// @reject Busy inodes
// @reject iput:
// @reject EXT2-fs
// @after e2fsck -fn disk.img

#include "files.h"

namespace {

void mount_disk()
{
    REQUIRE_EQ(sys::mount("/dev/hda", "/mnt", "ext2", 0, nullptr), 0);
}

// Gives one to three components below /mnt, such as "/mnt/a/b". Three names make only 3 + 9 + 27 =
// 39 paths, so the tasks keep meeting on the same ones.
std::string random_path(random_numbers& numbers)
{
    constexpr const char* components[] = {"/a", "/b", "/a_name_too_long_to_be_inline"};
    std::string path = "/mnt";
    for (u32 depth = numbers.below(3) + 1; depth > 0; --depth)
        path += components[numbers.below(std::size(components))];
    return path;
}

// Results are ignored, as paths drawn blindly often name nothing or the wrong kind of file. A call
// listed twice among the 14 is twice as likely.
void random_call(random_numbers& numbers)
{
    using path = const char*;
    constexpr void (*calls[])(path, path) = {
        [](path name, path) { sys::mkdir(name, 0755); },
        [](path name, path) { sys::mkdir(name, 0755); },
        [](path name, path) { sys::rmdir(name); },
        [](path name, path) { sys::unlink(name); },
        [](path name, path) { sys::unlink(name); },
        [](path name, path other) { sys::rename(name, other); },
        [](path name, path other) { sys::rename(name, other); },
        [](path name, path other) { sys::link(name, other); },
        [](path name, path other) { sys::symlink(other, name); },
        [](path name, path) { sys::mknod(name, S_IFIFO | 0666, 0); },
        [](path name, path) { sys::chdir(name); },
        [](path name, path text) {
            // O_SYNC makes the write wait for the disk, which lets other tasks in halfway. The
            // name may be a FIFO from the mknod entry, and O_NONBLOCK keeps that from holding the
            // task up.
            descriptor file{
                sys::open(name, O_CREAT | O_RDWR | O_TRUNC | O_SYNC | O_NONBLOCK, 0644)};
            write_all(file, text);
        },
        [](path, path) { sys::sync(); },
        [](path, path) { sys::mount(nullptr, "/mnt", nullptr, MS_MAGIC | MS_REMOUNT, nullptr); },
    };
    calls[numbers.below(std::size(calls))](random_path(numbers).c_str(),
                                           random_path(numbers).c_str());
}

// Each gives 0 or an error, and leaves nothing open.
int use_pipe()
{
    int ends[2];
    if (int error = sys::pipe(ends))
        return error;

    descriptor reader{ends[0]}, writer{ends[1]};
    descriptor_set set;
    set.add(writer);
    poll_record record = {writer, POLLOUT};
    // Nine elements are one more than Linux keeps on the stack, so writev has to allocate its
    // list.
    io_vector nothing[9] = {};
    // The 0 hides the counts of ready descriptors: 1, 1, 0 and 0 give 0, while an error is below
    // them all. An empty pipe can be written at once, so neither select nor poll waits.
    return std::min({sys::select(writer + 1, nullptr, &set, nullptr, nullptr),
                     sys::poll(&record, 1, -1), sys::writev(writer, nothing, 9), 0L});
}

int use_locks()
{
    descriptor file{sys::open("/small", O_RDWR)};
    if (file.error())
        return file.error();
    // The read lock on bytes 4 and 5 splits the write lock on 0 to 9 into three, which takes
    // further lock records.
    return std::min(
        {sys::flock(file, LOCK_EX), set_lock(file, F_WRLCK, 0, 10), set_lock(file, F_RDLCK, 4, 2)});
}

int use_mount()
{
    if (int error = sys::mount("none", "/mnt", "proc", MS_MAGIC, "data"))
        return error;

    int error = try_open("/mnt/sys/fs/file-max");
    // A missing name is the normal answer here, so only a lack of memory counts as an error.
    if (try_open("/mnt/a_name_too_long_to_be_inline") == -ENOMEM)
        error = -ENOMEM;
    // The checks and the unmount may allocate too; a failure still pending could hit them and
    // leave /mnt mounted.
    simulator("fail off");
    CHECK_EQ(status_of("/mnt").device, make_device(0, 2));
    CHECK_EQ(sys::umount("/mnt"), 0);
    return error;
}

} // namespace

TEST_CASE(racing_tasks)
{
    REQUIRE_EQ(load_module("test_disk"), 0);
    change_setting("inode-max", 30);
    mount_disk();
    long files = files_in_use();

    for (u32 seed = 1; seed <= 4; ++seed)
        spawn([=] {
            random_numbers numbers{seed};
            for (int round = 0; round < 1500; ++round)
                random_call(numbers);
        });
    for (int status; sys::waitpid(-1, &status, 0) > 0;)
        CHECK_EQ(status, 0);

    CHECK_EQ(files_in_use(), files);
    // A reference left behind by any task would make this -EBUSY.
    CHECK_EQ(sys::umount("/mnt"), 0);
}

// The writer's name for the file is gone, so its close leaves nothing in the cache of names that
// would keep the file system busy. It runs only while the unmount waits for the disk.
TEST_CASE(an_unmount_keeps_what_is_written_while_it_waits)
{
    simulator("disk latency 10ms");
    // Each further byte puts the last write, and the close after it, about 1 ms later, so the
    // rounds probe different moments of the unmount.
    for (int bytes = 1; bytes <= 8; ++bytes) {
        mount_disk();
        int file = new_file("/mnt/opened");
        CHECK_EQ(sys::link("/mnt/opened", "/mnt/kept"), 0);
        CHECK_EQ(sys::unlink("/mnt/opened"), 0);
        pid_t writer = spawn([&] {
            for (int written = 0; written < bytes; ++written) {
                sleep_ms(1);
                write_all(file, "x");
            }
        });
        // The writer's copy is now the only one, so the file is closed for good when that task
        // exits.
        sys::close(file);

        while (sys::umount("/mnt") == -EBUSY) {
        }
        CHECK_EQ(wait_for(writer), 0);
        mount_disk();
        CHECK_EQ(file_text("/mnt/kept"), std::string(bytes, 'x'));
        sys::unlink("/mnt/kept");
        CHECK_EQ(sys::umount("/mnt"), 0);
    }
    simulator("disk latency 200us");
}

TEST_CASE(the_inode_pool_stops_growing_at_its_limit)
{
    constexpr int count = 600;
    mount_disk();
    long records = setting("inode-nr");
    for (int name = 0; name < count; ++name)
        CHECK_EQ(sys::mknod(formatted("/mnt/%d", name), S_IFCHR, name), 0);
    // Each inode carries its own number as its device. The pool may grow by 60 at most, so most of
    // the 600 have to be read back from the disk, and a mix-up would show.
    for (int name = 0; name < count; ++name)
        CHECK_EQ(status_of(formatted("/mnt/%d", name)).special_device, name);
    CHECK_RANGE(setting("inode-nr"), records, records + 60);

    // Or it has to, when nothing can be reclaimed.
    in_child([&] {
        for (int name = 0; name < 200; ++name)
            pipe_ends{};
    });
    // The child and its pipes are gone by now: the pool keeps the size it grew to.
    CHECK(setting("inode-nr") >= 200);
    CHECK_EQ(sys::umount("/mnt"), 0);
}

TEST_CASE(every_allocation_may_fail)
{
    make_file("/small");
    sys::mknod("/fifo", S_IFIFO | 0666, 0);
    constexpr int (*uses[])() = {use_pipe, use_locks, use_mount,
                                 [] { return try_open("/fifo", O_RDWR); }};

    long files = files_in_use();
    for (const char* allocator : {"kmalloc", "kmem_cache_alloc", "__get_free_pages"}) {
        for (auto& use : uses) {
            REQUIRE_EQ(use(), 0);
            // Fails the first allocation, then the second, and so on. A use that makes three fails
            // in rounds 1 to 3; in round 4 nothing is left to fail, which ends the loop.
            for (int call = 1;; ++call) {
                simulator(formatted("fail %s %d", allocator, call));
                int error = use();
                simulator("fail off");
                if (simulator("get failed") == 0)
                    break;
                CHECK(error < 0, "%s %d in use %d", allocator, call, &use - uses);
                CHECK_EQ(use(), 0);
            }
        }
    }
    CHECK_EQ(files_in_use(), files);
    CHECK_EQ(sys::dup(0), 3);
    CHECK_EQ(file_text("/proc/locks"), "");
}

TEST_CASE(without_a_new_block_of_inodes_cached_ones_are_given_up)
{
    change_setting("inode-max", 10'000);
    clear_kernel_log();

    // While an inode is unused, the allocation that fails is the pipe's page.
    int ends[2];
    int rescued = 0;
    // The pipes stay open, so each round uses up an inode. A pipe made in spite of the failure
    // means that the failing page was meant for new inodes, and that a cached one was taken
    // instead.
    for (;;) {
        simulator("fail __get_free_pages 1");
        bool made = sys::pipe(ends) == 0;
        simulator("fail off");
        rescued += made;
        if (kernel_log().contains("grow_inodes: allocation failed\n"))
            break;
        if (!made)
            REQUIRE_EQ(sys::pipe(ends), 0);
    }
    CHECK(rescued > 0);
    CHECK_EQ(sys::pipe(ends), 0);
}
