// POSIX, flock and mandatory locks.
// @before mke2fs -q -F -t ext2 -r 0 -b 1024 small.img 128
// @add small.img:/small.img
// @seconds 60

#include "files.h"

namespace {

constexpr char unlocked = '.';

// Draws the locks on the first `size` bytes, "r" or "w" for each byte, and counts them.
std::string draw_locks(size_t size, int& count)
{
    // Words count from 0: in "1: POSIX ADVISORY WRITE pid device:inode 8 2147483647" word 3 is the
    // type, 6 the first byte and 7 the last, itself locked. A lock without an end shows
    // 2147483647, hence the limit `at < size`.
    std::string bytes(size, unlocked);
    count = 0;
    for (std::string_view text = file_text("/proc/locks"); !text.empty(); ++count) {
        std::string_view line = take_until(text, '\n');
        size_t end = *parse_number(word_at(line, 7));
        for (size_t at = *parse_number(word_at(line, 6)); at <= end && at < size; ++at) {
            // One process owns all that is drawn here, so not even two read locks may share a
            // byte.
            CHECK_EQ(bytes[at], unlocked);
            bytes[at] = word_at(line, 3) == "WRITE" ? 'w' : 'r';
        }
    }
    return bytes;
}

// A child that holds a write lock until it is killed.
pid_t holder_of(int file, s32 start, s32 length)
{
    pid_t child = spawn([=] {
        CHECK_EQ(set_lock(file, F_WRLCK, start, length), 0);
        sys::pause();
    });
    // The child must hold its lock before the caller goes on. As another process it conflicts with
    // the caller, even on the same descriptor.
    let_others_run();
    return child;
}

} // namespace

TEST_CASE(ranges_split_and_merge_into_the_fewest_locks)
{
    constexpr size_t size = 40;
    enter_scratch("ranges");
    int file = new_file("file");
    std::string model(size, unlocked);
    random_numbers numbers{1};
    for (int round = 0; round < 400; ++round) {
        u16 type = numbers.below(3);
        // With start below 28 and length below 12, a range with an end stops at byte 37 at the
        // latest. Bytes 38 and 39 thus stand for all that follow, which only a length of 0
        // reaches, and the 40 bytes show every lock.
        size_t start = numbers.below(size - 12);
        size_t length = numbers.below(12);
        REQUIRE_EQ(set_lock(file, type, start, length), 0);
        // Types 0, 1 and 2 are read, write and unlock: type 1, start 5, length 3 puts "www" on
        // bytes 5 to 7.
        std::fill_n(&model[start], length ? length : size - start, "rw."[type]);

        // A run starts at a locked byte that differs from the one before: "rrww.r" has three.
        int runs = 0;
        for (size_t at = 0; at < size; ++at)
            runs += model[at] != unlocked && (at == 0 || model[at - 1] != model[at]);
        int count;
        REQUIRE_EQ(draw_locks(size, count), model, "round %d", round);
        REQUIRE_EQ(count, runs, "round %d", round);
    }

    // Closing any descriptor of a file drops all POSIX locks the process has on it, though `file`
    // stays open.
    sys::close(sys::open("file", O_RDONLY));
    CHECK_EQ(file_text("/proc/locks"), "");
}

TEST_CASE(requests_are_checked_and_conflicts_described)
{
    enter_scratch("conflicts");
    int file = new_file("file", "0123456789");
    pid_t holder = holder_of(file, 8, 0);
    CHECK(file_text("/proc/locks")
              .starts_with(formatted("1: POSIX  ADVISORY  WRITE %d 01:00:%u 8 2147483647 ", holder,
                                     status_of("file").inode_number)
                               .c_str()));

    // From position 5, SEEK_CUR 2 is byte 7, the last free one; a length of 2 reaches the held
    // byte 8. With 10 bytes in the file, SEEK_END -3 is byte 7, -2 is byte 8 and -11 lies before
    // the start. An end that overflows counts as no end, but a start that overflows is refused.
    sys::lseek(file, 5, SEEK_SET);
    const struct {
        lock_record lock;
        int error;
    } rows[] = {
        {{F_RDLCK, SEEK_CUR, 2, 1}, 0},
        {{F_RDLCK, SEEK_CUR, 2, 2}, -EAGAIN},
        {{F_WRLCK, SEEK_END, -3, 1}, 0},
        {{F_WRLCK, SEEK_END, -2, 1}, -EAGAIN},
        {{F_WRLCK, SEEK_SET, 2, INT32_MAX}, -EAGAIN},
        {{F_WRLCK, SEEK_END, -11, 1}, -EINVAL},
        {{F_WRLCK, SEEK_END, INT32_MAX, 1}, -EINVAL},
        {{F_WRLCK, SEEK_SET, 0, -1}, -EINVAL},
        {{F_WRLCK, 3, 0, 1}, -EINVAL},
        {{3, SEEK_SET, 0, 1}, -EINVAL},
    };
    for (const auto& row : rows)
        CHECK_EQ(sys::fcntl(file, F_SETLK, &row.lock), row.error, "row %d", &row - rows);
    CHECK_EQ(set_lock(sys::open("file", O_RDONLY), F_WRLCK, 0, 1), -EBADF);

    // Byte 110 is far beyond the file, yet inside the holder's endless range. The answer replaces
    // the question and counts from the start of the file.
    lock_record lock = {F_RDLCK, SEEK_END, 100, 1};
    CHECK_EQ(sys::fcntl(file, F_GETLK, &lock), 0);
    CHECK(lock.type == F_WRLCK && lock.whence == SEEK_SET && lock.start == 8 && lock.length == 0);
    CHECK_EQ(lock.pid, holder);
    lock = {F_WRLCK, SEEK_SET, 0, 8};
    CHECK(sys::fcntl(file, F_GETLK, &lock) == 0 && lock.type == F_UNLCK);

    interrupt_soon();
    CHECK_EQ(set_lock(file, F_RDLCK, 9, 1, F_SETLKW), -EINTR);
    kill_and_reap(holder);
    CHECK_EQ(set_lock(file, F_WRLCK, 0, 0), 0);
}

TEST_CASE(a_circle_of_three_is_a_deadlock)
{
    enter_scratch("deadlock");
    int file = new_file("file");
    // The parent holds byte 0; each child takes its own byte, then waits for the one before. The
    // parent's request for byte 2 would close the circle, so it must fail at once.
    set_lock(file, F_WRLCK, 0, 1);
    pid_t children[2];
    for (int byte : {1, 2}) {
        children[byte - 1] = spawn([=] {
            set_lock(file, F_WRLCK, byte, 1);
            return set_lock(file, F_WRLCK, byte - 1, 1, F_SETLKW);
        });
        let_others_run();
    }

    CHECK_CONTAINS(file_text("/proc/locks"),
                   formatted("\n3: -> POSIX  ADVISORY  WRITE %d ", children[0]));
    CHECK_EQ(set_lock(file, F_WRLCK, 2, 1, F_SETLKW), -EDEADLK);
    // Freeing byte 0 lets the first child finish, and its exit frees byte 1 for the second.
    CHECK_EQ(set_lock(file, F_UNLCK, 0, 0), 0);
    for (pid_t child : children)
        CHECK_EQ(wait_for(child), 0);
}

TEST_CASE(no_lock_outlives_a_descriptor_closed_during_the_wait)
{
    enter_scratch("closed");
    int file = new_file("file");
    pid_t holder = holder_of(file, 0, 0);
    // CLONE_FILES shares the descriptor table, so the close below also takes the descriptor from
    // the sleeping sharer.
    pid_t sharer = sys::clone(CLONE_FILES | SIGCHLD, 0);
    if (sharer == 0)
        sys::exit(-set_lock(file, F_WRLCK, 0, 0, F_SETLKW));
    let_others_run();

    // Close first, then kill: the other way round, the sharer could get its lock while the
    // descriptor is still open.
    sys::close(file);
    kill_and_reap(holder);
    CHECK_EQ(wait_for(sharer), wait_status::exited(EBADF));
    CHECK_EQ(file_text("/proc/locks"), "");
}

TEST_CASE(flock_locks_belong_to_the_open_file)
{
    enter_scratch("flock");
    int first = new_file("file");
    int second = sys::open("file", O_RDONLY);
    CHECK_EQ(sys::flock(first, LOCK_SH | LOCK_EX), -EINVAL);
    CHECK_EQ(sys::flock(first, LOCK_SH), 0);
    CHECK_EQ(sys::flock(second, LOCK_SH | LOCK_NB), 0);
    CHECK_EQ(sys::flock(second, LOCK_EX | LOCK_NB), -EAGAIN);
    // This works because the failed change of type above already cost `second` its shared lock.
    CHECK_EQ(sys::flock(first, LOCK_EX | LOCK_NB), 0);
    CHECK_CONTAINS(file_text("/proc/locks"), "1: FLOCK  ADVISORY  WRITE ");
    CHECK_EQ(in_child([&] { return set_lock(second, F_RDLCK, 0, 0); }), 0);

    pid_t waiting = spawn([&] { return sys::flock(second, LOCK_SH); });
    let_others_run();
    CHECK(is_running(waiting));
    CHECK_EQ(sys::flock(first, LOCK_SH), 0);
    CHECK_EQ(wait_for(waiting), 0);

    // The copy refers to the same open file, so the lock lasts until both descriptors are closed.
    int copy = sys::dup(first);
    sys::close(first);
    CHECK_EQ(sys::flock(second, LOCK_EX | LOCK_NB), -EAGAIN);
    sys::close(copy);
    CHECK_EQ(sys::flock(second, LOCK_EX | LOCK_NB), 0);
    CHECK_EQ(sys::flock(second, LOCK_UN), 0);
    CHECK_EQ(file_text("/proc/locks"), "");
}

TEST_CASE(those_who_wait_come_before_a_change_of_type)
{
    enter_scratch("conversion");
    make_file("file");
    for (int policy : {SCHED_NORMAL, SCHED_FIFO}) {
        descriptor file{sys::open("file", O_RDONLY)};
        CHECK_EQ(sys::flock(file, LOCK_EX), 0);
        // The child opens the file anew, since through the inherited descriptor it would share the
        // lock instead of waiting.
        pid_t waiting = spawn([] {
            sys::flock(sys::open("file", O_RDONLY), LOCK_EX);
            sleep_for_ever();
        });
        let_others_run();

        // But a real-time task cannot make way for an ordinary one, and must not keep trying.
        bool real_time = policy == SCHED_FIFO;
        CHECK_EQ(set_policy(policy, real_time), 0);
        CHECK_EQ(sys::flock(file, LOCK_SH | LOCK_NB), real_time ? 0 : -EAGAIN);
        kill_and_reap(waiting);
    }
}

TEST_CASE(mandatory_locks_hold_up_reads_and_writes)
{
    mount_small_image(MS_MANDLOCK);
    // Set-group-ID without group execute marks a file for mandatory locking, on a mount that
    // allows it.
    int file = new_file("/mnt/file", "0123456789", 02644);
    int hasty = sys::open("/mnt/file", O_RDWR | O_NONBLOCK);
    int appending = sys::open("/mnt/file", O_WRONLY | O_APPEND | O_NONBLOCK);
    pid_t holder = holder_of(file, 8, 3);
    CHECK_CONTAINS(file_text("/proc/locks"), "POSIX  MANDATORY WRITE");

    char buffer[16];
    io_vector halves[] = {{address_of(buffer), 5}, {address_of(buffer), 5}};
    // The two halves are checked as one range, bytes 0 to 9. Nothing is read, so the next read
    // still starts at 0.
    CHECK_EQ(sys::readv(hasty, halves, 2), -EAGAIN);
    CHECK_EQ(sys::read(hasty, buffer, 8), 8);
    CHECK_EQ(sys::read(hasty, buffer, 1), -EAGAIN);
    CHECK_EQ(sys::pread(hasty, buffer, 0, 9), 0);
    CHECK_EQ(sys::pread(hasty, buffer, INT32_MAX, 2), -EAGAIN);
    CHECK_EQ(sys::pwrite(hasty, "x", 1, 9), -EAGAIN);
    // Appending writes byte 10, just past the text, which is why the holder locks three bytes from
    // 8.
    CHECK_EQ(sys::write(appending, "x", 1), -EAGAIN);
    CHECK_EQ(sys::ftruncate(hasty, 9), -EAGAIN);
    CHECK_EQ(try_open("/mnt/file", O_WRONLY | O_TRUNC), -EAGAIN);

    // Byte 8 survives a cut to 9 bytes, so either child may go first.
    pid_t reader = spawn([&] { return sys::pread(file, buffer, 1, 8); });
    pid_t truncater = spawn([&] { return sys::truncate("/mnt/file", 9); });
    let_others_run();
    CHECK_EQ(occurrences(file_text("/proc/locks"), "1: -> ACCESS MANDATORY"), 2);
    kill_and_reap(holder);
    CHECK_EQ(wait_for(reader), wait_status::exited(1));
    CHECK_EQ(wait_for(truncater), 0);

    // A shared mapping would bypass mandatory locks, so the file can no longer be locked while it
    // exists.
    CHECK(!is_error(sys::mmap(0, 10, PROT_READ, MAP_SHARED, file, 0)));
    CHECK_EQ(set_lock(file, F_RDLCK, 0, 0), -EAGAIN);
}
