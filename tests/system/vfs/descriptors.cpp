// Descriptors, and reading, writing and asking through them.

#include "files.h"

#include <vector>

TEST_CASE(the_lowest_free_descriptor_is_taken)
{
    // Descriptors 0 to 2 are open from the start, so the first file gets 3.
    enter_scratch("lowest");
    int file = sys::creat("file", 0644);
    CHECK_EQ(file, 3);
    CHECK_EQ(sys::fcntl(file, F_GETFL), O_WRONLY);
    CHECK_EQ(sys::open("missing", O_RDONLY), -ENOENT);
    for (int expected = 4; expected < 70; ++expected)
        CHECK_EQ(sys::dup(file), expected);

    sys::close(4);
    sys::close(40);
    // The search starts at 5 and so passes over 4, which stays free for the checks below.
    CHECK_EQ(sys::fcntl(file, F_DUPFD, 5), 40);
    CHECK_EQ(sys::fcntl(file, F_DUPFD, OPEN_MAX - 1), OPEN_MAX - 1);
    // The highest number was taken by the call before, and nothing lies above it.
    CHECK_EQ(sys::fcntl(file, F_DUPFD, OPEN_MAX - 1), -EMFILE);
    CHECK_EQ(sys::fcntl(file, F_DUPFD, -1), -EINVAL);
    CHECK_EQ(sys::dup2(file, OPEN_MAX), -EBADF);
    CHECK_EQ(sys::dup2(4, 5), -EBADF);
    CHECK_EQ(sys::close(-1), -EBADF);

    CHECK_EQ(sys::ioctl(5, FIOCLEX), 0);
    // Onto itself, dup2 changes nothing, so the close-on-exec flag survives. A copy from another
    // descriptor, as below, starts without the flag.
    CHECK_EQ(sys::dup2(5, 5), 5);
    CHECK_EQ(sys::fcntl(5, F_GETFD), FD_CLOEXEC);
    CHECK_EQ(sys::dup2(file, 5), 5);
    CHECK_EQ(sys::fcntl(5, F_GETFD), 0);

    // A limit of 5 allows the numbers 0 to 4, of which only 4 is free. The pipe needs two and must
    // give 4 back when it fails, or the dup after it would find none.
    resource_limit limit = {5, 5};
    sys::setrlimit(RLIMIT_NOFILE, &limit);
    int ends[2];
    CHECK_EQ(sys::pipe(ends), -EMFILE);
    CHECK_EQ(sys::dup(file), 4);
    CHECK_EQ(sys::open("file", O_RDONLY), -EMFILE);
    CHECK_EQ(sys::dup2(file, 6), -EMFILE);
    // Descriptor 6 was open until the dup2 above, which closes its target before the limit makes
    // it fail.
    CHECK_EQ(sys::close(6), -EBADF);
}

TEST_CASE(a_half_opened_descriptor_is_neither_inherited_nor_taken)
{
    enter_scratch("reserved");
    sys::mknod("fifo", S_IFIFO | 0666, 0);
    // The child shares the descriptor table but has its own copy of the memory. With no writer on
    // the FIFO, its open blocks while number 3 is set aside for it.
    pid_t sharer = sys::clone(CLONE_FILES | SIGCHLD, 0);
    if (sharer == 0)
        sys::exit(sys::open("fifo", O_RDONLY));
    let_others_run();

    // A forked child gets a copy of the table without the reservation, so 3 is free there.
    CHECK_EQ(in_child([] { return sys::dup(0); }), wait_status::exited(3));
    CHECK_EQ(sys::dup2(0, 3), -EBUSY);
    CHECK_EQ(sys::close(4), -EBADF, "no other descriptor was taken in its place");
    // This open lets the reader's open finish. The table is shared, so the reader's descriptor 3
    // outlives it and is closed here.
    CHECK_EQ(sys::open("fifo", O_WRONLY), 4);
    CHECK_EQ(wait_for(sharer), wait_status::exited(3));
    CHECK_EQ(sys::close(3), 0);
}

TEST_CASE(the_last_files_are_kept_for_the_superuser)
{
    long old_limit = setting("file-max");
    change_setting("file-max", 50);
    clear_kernel_log();
    // A child does this, so that its exit gives back all the files and the changed user ID ends
    // with it.
    in_child([] {
        long last = 0;
        for (long file; (file = sys::open("/dev/null", O_RDONLY)) >= 0;)
            last = file;
        // With ten files free, an ordinary user is refused and the superuser is not. Closing an
        // eleventh below lets the user in as well.
        for (int freed = 0; freed < 10; ++freed)
            sys::close(last--);

        // Only the effective ID changes; the real ID stays 0, which allows the way back.
        sys::setreuid(0, user);
        CHECK_EQ(try_open("/dev/null"), -ENFILE);
        sys::setreuid(0, 0);
        CHECK_EQ(try_open("/dev/null"), 0);
        sys::close(last);
        sys::setreuid(0, user);
        CHECK_EQ(try_open("/dev/null"), 0);
    });
    CHECK_EQ(occurrences(kernel_log(), "VFS: file-max limit 50 reached\n"), 1);
    change_setting("file-max", old_limit);
}

TEST_CASE(positions)
{
    enter_scratch("positions");
    int file = new_file("file", "0123456789");
    CHECK_EQ(sys::lseek(file, -4, SEEK_END), 6);
    // 6 - 7 would be -1. The refused seek leaves the position at 6, on which the checks below
    // rely.
    CHECK_EQ(sys::lseek(file, -7, SEEK_CUR), -EINVAL);
    CHECK_EQ(sys::lseek(file, 0, 3), -EINVAL);

    char byte;
    CHECK_EQ(sys::pwrite(file, "x", 1, 2), 1);
    CHECK_EQ(sys::pread(file, &byte, 1, 2), 1);
    CHECK_EQ(byte, 'x');
    CHECK_EQ(sys::pread(file, &byte, 1, -1), -EINVAL);

    s32 left;
    CHECK_EQ(sys::ioctl(file, FIONREAD, &left), 0);
    // pread and pwrite did not move the position, so 10 - 6 = 4 bytes are left.
    CHECK_EQ(left, 4);
    // The copy shares its position with the original, which therefore goes on at "7".
    CHECK_EQ(read_text(sys::dup(file), 1), "6");
    CHECK_EQ(read_text(file), "789");

    s64 position;
    int directory = sys::open(".", O_RDONLY);
    CHECK_EQ(sys::lseek_wide(directory, 1, 5, &position, SEEK_SET), 0);
    CHECK_EQ(position, 0x100000005);
    // The position is now 0x100000006, of which lseek returns the low 32 bits.
    CHECK_EQ(sys::lseek(directory, 1, SEEK_CUR), 6);
    // 0x7fffffff00000000 on top of the present position would overflow 64 signed bits.
    CHECK_EQ(sys::lseek_wide(directory, INT32_MAX, 0, &position, SEEK_CUR), -EINVAL);
    CHECK_EQ(sys::lseek_wide(directory, 0, 0, bad_pointer<s64>(), SEEK_SET), -EFAULT);

    CHECK_EQ(sys::read(sys::open("file", O_WRONLY), &byte, 1), -EBADF);
    CHECK_EQ(sys::write(sys::open("file", O_RDONLY), &byte, 1), -EBADF);
    CHECK_EQ(sys::read(sys::open("file", O_ACCMODE), &byte, 1), -EBADF);
}

TEST_CASE(vectors)
{
    enter_scratch("vectors");
    int file = new_file("file");
    char text[] = "abcdefghi";
    io_vector backwards[9];
    for (size_t index = 0; index < 9; ++index)
        backwards[index] = {address_of(&text[8 - index]), 1};
    CHECK_EQ(sys::writev(file, backwards, 9), 9);
    CHECK_EQ(file_text("file"), "ihgfedcba");

    char into[16];
    const io_vector good = {address_of(into), 4};
    const io_vector bad = {address_of(bad_pointer()), 4};
    // The file holds 9 bytes, so three elements of 4 get 4 + 4 + 1. A bad element after a good one
    // gives the 4 bytes already read; as the first it is an error. Lengths of 4 and INT32_MAX - 3
    // add up to one more than INT32_MAX.
    const struct {
        io_vector elements[3];
        size_t count;
        long result;
    } rows[] = {
        {{bad}, 0, 0},
        {{good}, IOV_MAX + 1, -EINVAL},
        {{good, good, good}, 3, 9},
        {{good, bad, good}, 3, 4},
        {{bad, good}, 2, -EFAULT},
        {{good, {good.base, INT32_MAX - 3}}, 2, -EINVAL},
        {{good, {good.base, UINT32_MAX}}, 2, -EINVAL},
    };
    for (const auto& row : rows) {
        // Without this, a row would start where the one before it stopped reading.
        sys::lseek(file, 0, SEEK_SET);
        CHECK_EQ(sys::readv(file, row.elements, row.count), row.result, "row %d", &row - rows);
    }
    CHECK_EQ(sys::readv(file, bad_pointer<io_vector>(), 1), -EFAULT);
}

TEST_CASE(status_records)
{
    enter_scratch("status");
    int file = new_file("file", "12345", 0640);
    file_times times = {1000, 2000};
    sys::utime("file", &times);
    sys::fchown(file, 7, 8);
    sys::symlink("file", "link");

    u32 words[36];
    // Words missing from the table below must come back as 0, so a word that the kernel leaves
    // unwritten shows up as 0xffffffff.
    memset(words, 0xff, sizeof words);
    CHECK_EQ(system_call(SYS_stat, "link", words), 0);
    u32 expected[36] = {make_device(1, 0)};
    for (int unpredictable : {4, 18, 20}) // the inode number, the change time, the block size
        expected[unpredictable] = words[unpredictable];
    const std::pair<int, u32> known[] = {
        {5, S_IFREG | 0640}, {6, 1}, {7, 7}, {8, 8}, {12, 5}, {14, 1000}, {16, 2000}, {21, 2},
    };
    for (auto [index, value] : known)
        expected[index] = value;
    for (int index = 0; index < 36; ++index)
        CHECK_EQ(words[index], expected[index], "word %d", index);
    // Unlike the stat above, status_of does not follow the link.
    CHECK_EQ(status_of("link").mode & S_IFMT, S_IFLNK);
    CHECK_EQ(status_of("/dev/null").special_device, make_device(1, 3));
    CHECK_EQ(sys::fstat(file, bad_pointer<stat_record>()), -EFAULT);

    // Aligned records are written a word at a time, others by a copy; both alike, to the last byte.
    alignas(u32) char misaligned[sizeof words + 1];
    CHECK_EQ(system_call(SYS_stat, "link", misaligned + 1), 0);
    CHECK_EQ(memcmp(misaligned + 1, words, sizeof words), 0);
    // Room that lacks only the last word, or only the last byte, must still give an error.
    for (size_t short_by : {sizeof(u32), size_t{1}})
        CHECK_EQ(system_call(SYS_stat, "link", before_a_hole(sizeof words - short_by)), -EFAULT,
                 "%zu short", short_by);

    clear_kernel_log();
    old_stat_record old;
    for (int round = 0; round < 2; ++round) {
        CHECK(sys::old_stat("link", &old) == 0 && old.size == 5 && old.modification_time == 2000);
        CHECK(sys::old_lstat("link", &old) == 0 && old.size == 4);
        CHECK(sys::old_fstat(file, &old) == 0 && old.inode_number == words[4] && old.blocks == 0);
    }
    // Six calls were made; the warning stops after five.
    CHECK_EQ(occurrences(kernel_log(), "using old stat() call"), 5);

    char target[8];
    CHECK_EQ(sys::readlink("link", target, 3), 3);
    CHECK_EQ(sys::readlink("file", target, 8), -EINVAL);
    // The size is looked at before the name, or this would be -ENOENT.
    CHECK_EQ(sys::readlink("missing", target, 0), -EINVAL);
}

TEST_CASE(a_directory_is_listed_once_through_any_buffer)
{
    constexpr int names = 300;
    enter_scratch("listing");
    make_file("0");
    for (int name = 1; name < names; ++name)
        sys::link("0", formatted("%d", name));

    int directory = sys::open(".", O_RDONLY | O_DIRECTORY);
    alignas(u32) char buffer[50];
    auto* first = reinterpret_cast<directory_record*>(buffer);
    // The shortest record takes 12 bytes, so 11 have room for none.
    CHECK_EQ(sys::getdents(directory, buffer, 11), -EINVAL);
    CHECK_EQ(sys::getdents(directory, bad_pointer(), 50), -EFAULT);
    CHECK_EQ(sys::readdir(directory, bad_pointer(), 1), -EFAULT);

    // Room for "." and part of "..", which must be the next to come.
    CHECK_EQ(sys::getdents(directory, before_a_hole(20), 100), 12);
    CHECK_EQ(sys::readdir(directory, buffer, 0), 1);
    CHECK_EQ(reinterpret_cast<old_directory_record*>(buffer)->name_length, 2);
    CHECK_EQ(+first->name, "..");

    std::vector<int> seen(names);
    for (long size; (size = sys::getdents(directory, buffer, sizeof buffer)) != 0;) {
        REQUIRE(size > 0);
        for (long at = 0; at < size;) {
            auto* record = reinterpret_cast<directory_record*>(buffer + at);
            // Ten bytes of header, the name and its zero byte are rounded up to a multiple of 4:
            // 10 + 1 + 1 = 12 for "7", and 10 + 3 + 1 = 14 becomes 16 for "123".
            CHECK_EQ(record->length, strlen(record->name) == 1 ? 12 : 16);
            // "." and ".." were taken above, so what is left are numbers.
            ++seen[*parse_number(record->name)];
            at += record->length;
        }
    }
    CHECK(seen == std::vector(names, 1));
    CHECK_EQ(sys::readdir(directory, buffer, 1), 0);

    sys::lseek(directory, 0, SEEK_SET);
    sys::getdents(directory, buffer, sizeof buffer);
    // The offset in the record of "." is where the entry after it begins.
    sys::lseek(directory, first->next_offset, SEEK_SET);
    sys::getdents(directory, buffer, sizeof buffer);
    CHECK_EQ(+first->name, "..");
    CHECK_EQ(sys::getdents(sys::open("0", O_RDONLY), buffer, sizeof buffer), -ENOTDIR);
}

// The byte arrives in an interrupt, while a task that could not signal the owner is running.
TEST_CASE(a_terminal_signals_its_owner)
{
    needs_simulator();
    int terminal = sys::open("/dev/ttyS0", O_RDWR | O_NOCTTY);
    CHECK_EQ(sys::fcntl(terminal, F_SETOWN, sys::getpid()), 0);
    CHECK_EQ(sys::fcntl(terminal, F_SETFL, O_ASYNC), 0);
    CHECK_EQ(sys::fcntl(terminal, F_SETSIG, 0), -EINVAL);
    pid_t stranger = spawn([] {
        become_user();
        spin_for_ever();
    });

    signal_set awaited = signal_set::of(SIGIO, SIGRTMIN);
    // Blocked signals stay pending until rt_sigtimedwait takes them, instead of being acted on.
    sys::rt_sigprocmask(SIG_BLOCK, &awaited, nullptr, sizeof awaited);
    signal_info info;
    auto signal_after_input = [&] {
        time_span limit = {1, 0};
        simulator("after 50ms send \"\\n\"");
        return sys::rt_sigtimedwait(&awaited, &info, &limit, sizeof awaited);
    };

    CHECK_EQ(signal_after_input(), SIGIO);
    sys::setpgid(0, 0);
    // A negative owner means a process group, here the one that setpgid has just made with this
    // task's ID.
    CHECK_EQ(sys::fcntl(terminal, F_SETOWN, -sys::getpid()), 0);
    CHECK_EQ(sys::fcntl(terminal, F_SETSIG, SIGRTMIN), 0);
    CHECK_EQ(signal_after_input(), SIGRTMIN);
    CHECK_EQ(info.code, signal_code::io);
    // In the record of an I/O signal, the descriptor lies where other signals have the user ID.
    CHECK_EQ(info.uid, terminal);
    sys::kill(stranger, SIGKILL);

    // The target is captured before the child exists, so it is the parent. Setting the owner
    // succeeds, but the signal is later judged by the rights of the user who set it, and the wait
    // runs out.
    in_child([&, target = sys::getpid()] {
        become_user();
        CHECK_EQ(sys::fcntl(terminal, F_SETOWN, target), 0);
    });
    CHECK_EQ(signal_after_input(), -EAGAIN);
}
