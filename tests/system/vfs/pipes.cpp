// Pipes and FIFOs, and waiting for them with select and poll.

#include "files.h"

#include <vector>

namespace {

// Tests pipes and FIFOs from user space: byte order, record atomicity, blocking, end of file, and
// the events that poll and select report. Children made with spawn hold their own copies of the
// descriptors, so a test closes the ends it does not use; otherwise end of file or SIGPIPE would
// not come. A pipe holds PIPE_BUF bytes here, and both ends report the same readiness: POLLOUT
// while it is empty, POLLIN once it holds a byte. Where a child must be asleep first,
// let_others_run comes before the step that wakes it.
long unread(int end)
{
    s32 count = -1;
    sys::ioctl(end, FIONREAD, &count);
    return count;
}

unsigned events_of(int file)
{
    // The zero timeout makes this a snapshot. POLLERR and POLLHUP come back although they are not
    // asked for.
    poll_record record = {file, POLLIN | POLLOUT};
    sys::poll(&record, 1, 0);
    return record.returned_events;
}

descriptor_set set_of(std::initializer_list<int> members)
{
    descriptor_set set;
    for (int member : members)
        set.add(member);
    return set;
}

} // namespace

TEST_CASE(bytes_arrive_in_order_whatever_the_sizes)
{
    constexpr size_t total = 300'000;
    constexpr size_t longest = 3 * PIPE_BUF;
    pipe_ends pipe;
    std::string buffer(longest, '\0');
    spawn([&] {
        random_numbers bytes{1}, sizes{2};
        for (size_t sent = 0, size; sent < total; sent += size) {
            // Sizes run from 1 to three times what the pipe holds, so many writes must sleep
            // halfway. The minimum trims the last one to make the sum exactly total.
            size = std::min(sizes.below(longest) + 1, total - sent);
            for (size_t at = 0; at < size; ++at)
                buffer[at] = bytes.next();
            CHECK_EQ(sys::write(pipe.writer, buffer.data(), size), size);
        }
    });
    // While this task kept a writer open, the read loop below would never see the end.
    sys::close(pipe.writer);

    // Seed 1 repeats the writer's bytes, so nothing has to be stored; seed 3 keeps the read sizes
    // from lining up with the write sizes.
    random_numbers bytes{1}, sizes{3};
    size_t received = 0;
    for (long size; (size = sys::read(pipe.reader, buffer.data(), sizes.below(5000) + 1)) > 0;)
        for (long at = 0; at < size; ++at, ++received)
            REQUIRE_EQ(buffer[at], static_cast<char>(bytes.next()), "byte %u", received);
    CHECK_EQ(received, total);
}

TEST_CASE(records_of_two_writers_never_mix)
{
    pipe_ends pipe;
    for (char writer : {'a', 'b'})
        spawn([&] {
            for (int round = 0; round < 20; ++round)
                write_all(pipe.writer, std::string(PIPE_BUF, writer));
        });
    sys::close(pipe.writer);

    std::string all;
    // Pieces of at most 1000 bytes cut across the records, so their boundaries show only in the
    // joined text.
    for (std::string piece; !(piece = read_text(pipe.reader, 1000)).empty();)
        all += piece;
    REQUIRE_EQ(all.size(), 40 * PIPE_BUF);
    // The first character unlike a record's first must lie at or past that record's end. The last
    // record finds none, and npos passes as well.
    for (size_t at = 0; at < all.size(); at += PIPE_BUF)
        CHECK(all.find_first_not_of(all[at], at) >= at + PIPE_BUF, "at %u", at);
}

TEST_CASE(the_ends_of_a_pipe)
{
    pipe_ends pipe;
    std::string block(PIPE_BUF + 1, 'x');
    interrupt_soon();
    CHECK_EQ(sys::read(pipe.reader, block.data(), 1), -EINTR);

    int on = 1;
    // Each end has its own non-blocking flag; one is set through ioctl, the other through fcntl.
    sys::ioctl(pipe.reader, FIONBIO, &on);
    sys::fcntl(pipe.writer, F_SETFL, O_NONBLOCK);
    CHECK_EQ(sys::read(pipe.reader, block.data(), 1), -EAGAIN);
    CHECK_EQ(events_of(pipe.writer), POLLOUT);
    CHECK_EQ(sys::write(pipe.writer, "a", 1), 1);
    CHECK_EQ(events_of(pipe.writer), POLLIN);
    // One byte is in the pipe, leaving room for PIPE_BUF - 1. Up to PIPE_BUF bytes go in whole or
    // not at all, so this write is refused; the next is one byte longer, loses that guarantee and
    // fills the room.
    CHECK_EQ(sys::write(pipe.writer, block.data(), PIPE_BUF), -EAGAIN);
    CHECK_EQ(sys::write(pipe.writer, block.data(), PIPE_BUF + 1), PIPE_BUF - 1);
    CHECK_EQ(unread(pipe.reader), PIPE_BUF);
    CHECK_EQ(sys::lseek(pipe.reader, 0, SEEK_CUR), -ESPIPE);
    CHECK_EQ(sys::pread(pipe.reader, block.data(), 1, 0), -ESPIPE);
    CHECK_EQ(sys::fchmod(pipe.reader, 0666), 0);

    // The pipe is full, so once the flag is cleared the child's write sleeps.
    sys::fcntl(pipe.writer, F_SETFL, 0);
    pid_t blocked = spawn([&] {
        // With its own copy of the reader open, the child would keep the pipe alive and sleep on
        // after the parent closes.
        sys::close(pipe.reader);
        sys::write(pipe.writer, "x", 1);
    });
    let_others_run();
    sys::close(pipe.reader);
    CHECK_EQ(wait_for(blocked), SIGPIPE);
    set_disposition(SIGPIPE, SIG_IGN);
    CHECK_EQ(sys::write(pipe.writer, "x", 1), -EPIPE);
    // The unread bytes still count as readable after the last reader has gone.
    CHECK_EQ(events_of(pipe.writer), POLLIN | POLLERR);
}

TEST_CASE(a_bad_buffer_neither_loses_nor_invents_bytes)
{
    pipe_ends pipe;
    CHECK_EQ(sys::write(pipe.writer, bad_pointer(), 5), -EFAULT);
    CHECK_EQ(sys::write(pipe.writer, "hello", 5), 5);
    CHECK_EQ(sys::read(pipe.reader, bad_pointer(), 5), -EFAULT);
    CHECK_EQ(read_text(pipe.reader), "hello");

    // The ring wraps just where these buffers end.
    constexpr size_t to_wrap = PIPE_BUF - 5;
    // Five bytes have passed through, so to_wrap bytes reach the end of the ring, and the two
    // beyond them would fall at its start and in the hole. The part copied before the fault is
    // reported as a short count, in both directions.
    char* buffer = before_a_hole(to_wrap);
    CHECK_EQ(sys::write(pipe.writer, buffer, to_wrap + 2), to_wrap);
    CHECK_EQ(sys::write(pipe.writer, "ok", 2), 2);
    CHECK_EQ(sys::read(pipe.reader, buffer, to_wrap + 2), to_wrap);
    CHECK_EQ(read_text(pipe.reader), "ok");
}

TEST_CASE(the_count_of_unread_bytes_cannot_be_set)
{
    enter_scratch("truncating");
    sys::mknod("fifo", S_IFIFO | 0666, 0);
    int fifo = sys::open("fifo", O_RDWR);
    sys::write(fifo, "abc", 3);
    CHECK_EQ(sys::ftruncate(pipe_ends{}.writer, 100), -EINVAL);
    CHECK_EQ(sys::truncate("fifo", 100), -EINVAL);
    // O_TRUNC is accepted on a FIFO but must leave the three bytes alone. The open does not wait,
    // because fifo already counts as a reader.
    CHECK_EQ(try_open("fifo", O_WRONLY | O_TRUNC), 0);
    CHECK_EQ(unread(fifo), 3);
    sys::close(fifo);
    CHECK_EQ(status_of("fifo").size, 0);
}

TEST_CASE(a_pipe_opened_again_counts_as_an_end)
{
    pipe_ends pipe;
    formatted link("/proc/self/fd/%d", pipe.writer);
    // Opening the link makes a new open file, unlike dup, so it has to be counted as a writer of
    // its own.
    int second_writer = sys::open(link, O_WRONLY);
    CHECK_EQ(try_open(link, O_ACCMODE), -EINVAL);
    sys::close(pipe.writer);
    CHECK_EQ(events_of(pipe.reader), POLLOUT);
    sys::close(second_writer);
    CHECK_EQ(events_of(pipe.reader), POLLOUT | POLLHUP);
}

TEST_CASE(the_ends_of_a_fifo_meet)
{
    enter_scratch("meeting");
    sys::mknod("fifo", S_IFIFO | 0666, 0);
    CHECK_EQ(try_open("fifo", O_WRONLY | O_NONBLOCK), -ENXIO);
    CHECK_EQ(try_open("fifo", O_ACCMODE), -EINVAL);
    CHECK_EQ(try_open("fifo", O_RDWR), 0);
    for (u32 end : {O_RDONLY, O_WRONLY}) {
        interrupt_soon();
        CHECK_EQ(try_open("fifo", end), -EINTR);
    }

    // However briefly the other end is there.
    for (u32 first : {O_RDONLY, O_WRONLY}) {
        pid_t child = spawn([&] { return try_open("fifo", first); });
        let_others_run();
        CHECK(is_running(child));
        // The exclusive or turns O_RDONLY into O_WRONLY and back. The child must return even if
        // this end is closed again before it runs.
        CHECK_EQ(try_open("fifo", first ^ O_WRONLY), 0);
        CHECK_EQ(wait_for(child), 0);
    }

    int reader = sys::open("fifo", O_RDONLY | O_NONBLOCK);
    char byte;
    // Without a writer an empty FIFO reads as ended, not as EAGAIN. POLLHUP waits until a writer
    // has come and gone.
    CHECK_EQ(sys::read(reader, &byte, 1), 0);
    CHECK_EQ(events_of(reader), POLLOUT);
    CHECK_EQ(write_file("fifo", "text"), 0);
    CHECK_EQ(read_text(reader), "text");
    CHECK_EQ(events_of(reader), POLLOUT | POLLHUP);
}

TEST_CASE(a_signalled_opener_still_lets_its_peer_run)
{
    enter_scratch("signalled");
    sys::mknod("fifo", S_IFIFO | 0666, 0);
    pid_t reader = spawn([] { return try_open("fifo"); });
    let_others_run();

    // The child runs as soon as this task waits for the reader to leave its open.
    handle_signal(SIGALRM, [](int) {});
    // The next child inherits priority 1, and this task then rises to 2, which holds the child
    // back until this task sleeps. The reader was spawned earlier and stays below both, so it runs
    // only if the signalled opener really gives up the processor.
    CHECK_EQ(set_policy(SCHED_FIFO, 1), 0);
    spawn([] { sys::kill(sys::getppid(), SIGALRM); });
    CHECK_EQ(set_policy(SCHED_FIFO, 2), 0);
    CHECK_EQ(try_open("fifo", O_WRONLY), 0);
    CHECK_EQ(wait_for(reader), 0);
}

TEST_CASE(a_blocked_writer_does_not_hold_up_its_directory)
{
    enter_scratch("blocked");
    sys::mknod("fifo", S_IFIFO | 0666, 0);
    // O_RDWR opens without a peer, and the second half of the text finds no room. The writer is
    // its own reader, so only a kill ends it.
    pid_t writer =
        spawn([] { write_all(sys::open("fifo", O_RDWR), std::string(2 * PIPE_BUF, 'x')); });
    let_others_run();
    CHECK_EQ(sys::rmdir("fifo"), -ENOTDIR);
    kill_and_reap(writer);
}

TEST_CASE(the_last_of_many_pipes_ends_the_wait)
{
    needs_simulator();
    constexpr size_t count = 200;
    std::vector<pipe_ends> pipes(count);
    std::vector<poll_record> records;
    descriptor_set readers;
    for (const pipe_ends& pipe : pipes) {
        records.push_back({pipe.reader, POLLIN});
        readers.add(pipe.reader);
    }
    auto write_later = [&] {
        return spawn([&] {
            sleep_ms(200);
            sys::write(pipes.back().writer, "x", 1);
        });
    };

    // Counted with all pipes open, so a file still held by one of the waits, even the failed one,
    // spoils the sum at the end.
    long files = files_in_use();
    pid_t writer = write_later();
    CHECK_EQ(sys::poll(records.data(), count, -1), 1);
    CHECK_EQ(records.back().returned_events, POLLIN);
    read_text(pipes.back().reader);
    wait_for(writer);

    // The second page of registrations cannot be had.
    poll_record* first = records.data();
    sys::poll(first, count, 1);
    simulator("fail __get_free_pages 2");
    CHECK_EQ(sys::poll(first, count, -1), -ENOMEM);

    writer = write_later();
    time_value limit = {1, 0};
    CHECK_EQ(sys::select(5000, &readers, nullptr, nullptr, &limit), 1);
    descriptor_set expected = set_of({pipes.back().reader});
    CHECK(memcmp(&readers, &expected, sizeof readers) == 0);
    // The limit returns with the time left: one second less the 200 ms sleep is 800'000
    // microseconds at most.
    CHECK_RANGE(limit.seconds * 1'000'000 + limit.microseconds, 750'000, 800'000);
    wait_for(writer);

    for (const pipe_ends& pipe : pipes) {
        sys::close(pipe.reader);
        sys::close(pipe.writer);
    }
    CHECK_EQ(files_in_use(), files - 2 * count);
}

TEST_CASE(select_answers_and_refusals)
{
    constexpr int closed = 20;
    pipe_ends pipe;
    int file = sys::open("/sbin/init", O_RDONLY);
    time_value now = {};
    descriptor_set read = set_of({pipe.reader, file, closed});
    descriptor_set write = set_of({pipe.writer, file});
    descriptor_set urgent = write;
    CHECK_EQ(sys::select(closed + 1, &read, &write, &urgent, &now), -EBADF);
    // Stopping below descriptor 20 leaves three answers: the file can be read, and the file and
    // the pipe can be written. The refused call before must have left the sets as they were.
    CHECK_EQ(sys::select(closed, &read, &write, &urgent, &now), 3);
    CHECK_EQ(read.words[0], set_of({file}).words[0]);
    CHECK_EQ(write.words[0], set_of({pipe.writer, file}).words[0]);
    CHECK_EQ(urgent.words[0], 0);

    auto* read_only = reinterpret_cast<descriptor_set*>(map_anonymous(4 * KB, PROT_READ));
    // The set can be read, but the answer cannot be stored.
    CHECK_EQ(sys::select(1, read_only, nullptr, nullptr, &now), -EFAULT);
    CHECK_EQ(sys::select(1, bad_pointer<descriptor_set>(), nullptr, nullptr, &now), -EFAULT);
    CHECK_EQ(sys::select(-1, nullptr, nullptr, nullptr, &now), -EINVAL);

    // The preset 0xffff shows that poll clears the answer of a negative descriptor. The closed one
    // counts as ready, so the endless wait returns at once.
    poll_record records[] = {{closed, POLLIN}, {-1, POLLIN, 0xffff}, {file, POLLOUT}};
    CHECK_EQ(sys::poll(records, 3, -1), 2);
    CHECK_EQ(records[0].returned_events, POLLNVAL);
    CHECK_EQ(records[1].returned_events, 0);
    CHECK_EQ(records[2].returned_events, POLLOUT);
    CHECK_EQ(sys::poll(records, OPEN_MAX + 1, 0), -EINVAL);
    CHECK_EQ(sys::poll(reinterpret_cast<poll_record*>(read_only), 1, 0), -EFAULT);
}

TEST_CASE(timeouts)
{
    needs_simulator();
    auto pause_for = [](time_value& time) {
        return sys::select(0, nullptr, nullptr, nullptr, &time);
    };

    sleep_ms(1);
    long start = ticks();
    time_value time = {0, 20'001};
    CHECK_EQ(pause_for(time), 0);
    // With ticks of 10 ms, 20'001 microseconds round up to 3. Poll rounds 21 ms up to 3 as well
    // and adds one, which gives 7 in all.
    CHECK_EQ(ticks() - start, 3);
    CHECK_EQ(time.microseconds, 0);
    CHECK_EQ(sys::poll(nullptr, 0, 21), 0);
    CHECK_EQ(ticks() - start, 7);
    CHECK_EQ(pause_for(time = {0, -1}), -EINVAL);

    interrupt_soon();
    // At 100 ticks a second this is 2'147'483'400 ticks plus 214'749, more than a signed 32-bit
    // number holds; it must still sleep until the signal.
    CHECK_EQ(pause_for(time = {21'474'834, INT32_MAX}), -EINTR);
    interrupt_soon();
    CHECK_EQ(sys::poll(nullptr, 0, -1), -EINTR);

    sys::personality(PERSONALITY_STICKY_TIMEOUTS);
    CHECK_EQ(pause_for(time = {0, 1}), 0);
    CHECK_EQ(time.microseconds, 1);
}
