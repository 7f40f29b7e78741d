// Data over Unix sockets: datagram queues and their limit, streams in pieces, credentials that keep
// reads apart, passed descriptors, shutting down, and the net/unix tunables.
// @module socket_family

#include "abi/termios.h"
#include "support/unix_sockets.h"

#include <string>

using namespace unix_test;

namespace {

// Moves data through AF_UNIX sockets and checks what arrives, in which pieces and with which
// errors. Datagram cases bind a receiver by name and send to it; the others mostly use a connected
// pair. Calls that should block run in a child while the parent sleeps, then frees room, closes or
// shuts down the other end, and reads the outcome from the child's wait status. Cases that pass
// descriptors close their own copies, so that the end of file on a pipe shows whether the kernel
// has dropped its references too.
constexpr uid_t ordinary_user = 1000;
constexpr int queue_limit = 10; // max_dgram_qlen
// A setting of the whole system and not of one socket, so a case that changes it has to put 10
// back for those that count on `queue_limit`.
constexpr const char* QUEUE_SETTING = "/proc/sys/net/unix/max_dgram_qlen";

int bound_datagram(const name& where)
{
    int descriptor = sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    REQUIRE(descriptor >= 0);
    REQUIRE_EQ(sys::bind(descriptor, where.get(), where.length), 0);
    return descriptor;
}

// The division keeps the bytes from repeating every 256, as at * 7 alone would: pattern(0) is 0,
// but pattern(256) is 1792 + 1, which leaves 1. Data shifted by a whole block of 256 is thus
// noticed.
u8 pattern(size_t at)
{
    return static_cast<u8>(at * 7 + at / 251);
}

} // namespace

TEST_CASE_IN_INIT(the_counters_load)
{
    REQUIRE_EQ(load_module("socket_family"), 0);
}

TEST_CASE(a_receiver_queues_ten_datagrams)
{
    nothing_left after;
    name where{"@queue"};
    int receiver = bound_datagram(where);
    int sender = sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    // Each datagram holds its own index, which lets the reads below tell exactly which one they
    // got.
    for (int index = 0; index < queue_limit; ++index)
        CHECK_EQ(sys::sendto(sender, &index, sizeof index, 0, where.get(), where.length), 4);
    // The call's own flag counts on a blocking file.
    CHECK_EQ(sys::sendto(sender, "x", 1, MSG_DONTWAIT, where.get(), where.length), -EAGAIN);

    // The same send without the flag has to wait. It is let go by the first receive below, which
    // makes one place free.
    pid_t blocked =
        spawn([&] { CHECK_EQ(sys::sendto(sender, "late", 4, 0, where.get(), where.length), 4); });
    sleep_ms(100);
    int status;
    CHECK_EQ(sys::waitpid(blocked, &status, WNOHANG), 0);

    // Messages keep their bounds; a short buffer cuts one and drops the rest of it.
    int first = -1;
    unix_socket_address from;
    int from_length = sizeof from;
    CHECK_EQ(sys::recvfrom(receiver, &first, sizeof first, 0, &from, &from_length), 4);
    CHECK_EQ(first, 0);
    CHECK_EQ(from_length, 2); // an unbound sender has no name to show
    CHECK_EQ(wait_for(blocked), 0);

    char byte;
    // Message 1 meets a buffer of one byte. The other three bytes are dropped, so the next receive
    // must give 2 and not the remains of 1.
    message cut{&byte, 1};
    CHECK_EQ(sys::recvmsg(receiver, &cut.header, 0), 1);
    CHECK_EQ(cut.header.flags & MSG_TRUNC, MSG_TRUNC);
    int second = -1;
    CHECK_EQ(sys::recv(receiver, &second, sizeof second, 0), 4);
    CHECK_EQ(second, 2);
    int waiting;
    CHECK_EQ(sys::ioctl(receiver, FIONREAD, &waiting), 0);
    // The size of the next datagram only. Eight are queued at this point (3 to 9 and "late"), 32
    // bytes in all.
    CHECK_EQ(waiting, 4);
    sys::close(receiver);
    sys::close(sender);
}

TEST_CASE(a_queue_of_no_datagrams_still_takes_one)
{
    nothing_left after;
    // Written before the receiver is made, so that the limit holds for it from the start.
    write_setting(QUEUE_SETTING, "0");
    name where{"@small"};
    int receiver = bound_datagram(where);
    int sender = sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK_EQ(sys::sendto(sender, "a", 1, 0, where.get(), where.length), 1);
    CHECK_EQ(sys::sendto(sender, "b", 1, MSG_DONTWAIT, where.get(), where.length), -EAGAIN);
    // Back to the value that `queue_limit` stands for.
    write_setting(QUEUE_SETTING, "10");
    sys::close(receiver);
    sys::close(sender);
}

TEST_CASE(datagrams_find_their_peer)
{
    nothing_left after;
    name where{"@peer"};
    name other_name{"@other"};
    int peer = bound_datagram(where);
    int other = bound_datagram(other_name);
    int sender = sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    // Neither a name nor a peer, so there is nowhere to send to.
    CHECK_EQ(sys::send(sender, "x", 1, 0), -ENOTCONN);
    REQUIRE_EQ(sys::connect(sender, where.get(), where.length), 0);

    // A name given wins over the connected peer.
    CHECK_EQ(sys::sendto(sender, "to other", 8, 0, other_name.get(), other_name.length), 8);
    char text[16];
    CHECK_EQ(sys::recv(other, text, sizeof text, MSG_DONTWAIT), 8);
    // The connected peer must have received nothing. MSG_DONTWAIT turns an empty queue into an
    // error where the call would otherwise hang.
    CHECK_EQ(sys::recv(peer, text, sizeof text, MSG_DONTWAIT), -EAGAIN);
    CHECK_EQ(sys::send(sender, "y", 1, MSG_OOB), -EOPNOTSUPP);
    CHECK_EQ(sys::send(sender, "y", 1, MSG_PEEK), -EINVAL);

    // Once the peer has gone the socket is reset, once.
    sys::close(peer);
    // The first send reports the loss and also undoes the connection, which is why the second
    // finds no peer at all.
    CHECK_EQ(sys::send(sender, "z", 1, 0), -ECONNRESET);
    CHECK_EQ(sys::send(sender, "z", 1, 0), -ENOTCONN);

    // What can never be allocated fails at once, and does not wait for send space.
    static char huge[200000];
    CHECK_EQ(sys::sendto(sender, huge, sizeof huge, 0, other_name.get(), other_name.length),
             -EMSGSIZE);
    sys::close(other);
    sys::close(sender);
}

TEST_CASE(a_waiting_sender_holds_on_to_the_peer_it_waits_for)
{
    nothing_left after;
    name first_name{"@first"};
    name second_name{"@second"};
    int first = bound_datagram(first_name);
    int second = bound_datagram(second_name);
    int sender = sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    REQUIRE_EQ(sys::connect(sender, first_name.get(), first_name.length), 0);
    // Fills the queue of `first`, so that the next send on this socket has to wait.
    for (int index = 0; index < queue_limit; ++index)
        REQUIRE_EQ(sys::send(sender, &index, sizeof index, 0), 4);

    // The writer waits for room at the first peer, at the lowest priority, so that this task goes
    // on after the close wakes it.
    constexpr int lowest_priority = 19;
    pid_t writer = spawn([&] {
        // The child inherited a copy of this descriptor. With that open, the parent's close would
        // not be the last one and the peer would live on.
        sys::close(first);
        sys::nice(lowest_priority);
        CHECK_EQ(sys::send(sender, "late", 4, 0), 4);
    });
    sleep_ms(100);
    // Parent and child share one open socket, so this also changes the peer for the send already
    // waiting. Once woken, that send must deliver to `second`.
    REQUIRE_EQ(sys::connect(sender, second_name.get(), second_name.length), 0);
    sys::close(first);
    // A sock made now would take the record of the first peer, were it freed under the writer.
    int stranger = sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK_EQ(wait_for(writer), 0);

    char text[8];
    // Nothing may reach the new socket, even if it sits where the first peer was. The message is
    // found at `second`.
    CHECK_EQ(sys::recv(stranger, text, sizeof text, MSG_DONTWAIT), -EAGAIN);
    CHECK_EQ(sys::recv(second, text, sizeof text, MSG_DONTWAIT), 4);
    sys::close(stranger);
    sys::close(second);
    sys::close(sender);
}

TEST_CASE(a_stream_carries_every_byte_in_order)
{
    nothing_left after;
    // More than the send room of 32767 bytes reported further down, so the writer has to block and
    // needs a reader running beside it.
    constexpr size_t total = 100000;
    socket_pair pair{SOCK_STREAM};
    pid_t writer = spawn([&] {
        static u8 data[total];
        for (size_t at = 0; at < total; ++at)
            data[at] = pattern(at);
        // The sizes go 1, 4, 13, 40 and so on, at most 7919, and the + 1 keeps them from becoming
        // 0. `at` advances by the clipped piece before the next size is worked out.
        for (size_t at = 0, piece = 1; at < total; at += piece, piece = piece * 3 % 7919 + 1) {
            piece = std::min(piece, total - at);
            REQUIRE_EQ(sys::write(pair.ends[0], data + at, piece), static_cast<long>(piece));
        }
    });
    static u8 received[total];
    size_t at = 0;
    // Another sequence (5, 26, 131, ...), so that reads and writes seldom end at the same byte. A
    // short read is fine, as `at` advances by what came.
    for (size_t piece = 5; at < total; piece = piece * 5 % 6007 + 1) {
        long got = sys::read(pair.ends[1], received + at, std::min(piece, total - at));
        // Has to stop the case: a 0 would loop for ever and an error would move `at` backwards.
        REQUIRE(got > 0, "at %zu: %ld", at, got);
        at += got;
    }
    CHECK_EQ(wait_for(writer), 0);
    // Counted first and checked once, so that damaged data gives one failure and not thousands.
    size_t wrong = 0;
    for (size_t index = 0; index < total; ++index)
        wrong += received[index] != pattern(index);
    CHECK_EQ(wrong, 0U);
}

TEST_CASE(a_length_beyond_a_message_asks_for_the_longest)
{
    nothing_left after;
    socket_pair pair{SOCK_STREAM};
    auto [one, other] = pair.ends;
    // 2147483648, one more than a signed 32-bit number can hold; cut to one it would turn
    // negative.
    constexpr size_t beyond = size_t{1} << 31;
    static char data[40000];
    // Makes the write return what fitted. A blocking one would go on waiting for room for the
    // rest.
    REQUIRE_EQ(sys::fcntl(one, F_SETFL, O_NONBLOCK), 0);

    // What the send allowance takes, in either call; never a count of nothing.
    long written = sys::write(one, data, beyond);
    CHECK(written > 0, "%ld", written);
    CHECK_EQ(sys::read(other, data, beyond), written);
    // The read has emptied the queue, so the same room is there again and the count must be equal.
    CHECK_EQ(sys::send(one, data, beyond, 0), written);
    CHECK_EQ(sys::recv(other, data, beyond, 0), written);
}

TEST_CASE(a_read_keeps_senders_apart)
{
    nothing_left after;
    socket_pair pair{SOCK_STREAM};
    // Two children, two process ids. Each is waited for before the next starts, which fixes the
    // order of the data.
    for (const char* text : {"one", "two"})
        CHECK_EQ(in_child([&] { CHECK_EQ(sys::write(pair.ends[0], text, 3), 3); }), 0);
    CHECK_EQ(sys::write(pair.ends[0], "abc", 3), 3);
    CHECK_EQ(sys::write(pair.ends[0], "def", 3), 3);

    char text[32];
    // The buffer could hold all twelve bytes, but a read stops where the sender changes: 3, 3, and
    // then 6 from the two writes of this process.
    CHECK_EQ(sys::read(pair.ends[1], text, sizeof text), 3);
    CHECK_EQ(sys::read(pair.ends[1], text, sizeof text), 3);
    CHECK(std::string_view(text, 3) == "two");
    // One sender's pieces join.
    CHECK_EQ(sys::read(pair.ends[1], text, sizeof text), 6);
    CHECK(std::string_view(text, 6) == "abcdef");

    // Waiting for all stops at the end of the data.
    CHECK_EQ(sys::write(pair.ends[0], "tail", 4), 4);
    // Without this the MSG_WAITALL read would wait for the other 28 of its 32 bytes.
    CHECK_EQ(sys::shutdown(pair.ends[0], SHUT_WR), 0);
    CHECK_EQ(sys::recv(pair.ends[1], text, sizeof text, MSG_WAITALL), 4);
    CHECK_EQ(sys::read(pair.ends[1], text, sizeof text), 0);
}

TEST_CASE(a_reader_that_gives_up_lets_the_next_one_in)
{
    nothing_left after;
    socket_pair pair{SOCK_STREAM};
    char byte;
    CHECK_EQ(sys::recv(pair.ends[1], &byte, 1, MSG_DONTWAIT), -EAGAIN);
    // Killed while it sleeps inside the read. Whatever it held to keep other readers out must be
    // released, or the last read here would hang.
    pid_t reader = spawn([&] { sys::read(pair.ends[1], &byte, 1); });
    sleep_ms(50);
    sys::kill(reader, SIGKILL);
    CHECK_EQ(wait_for(reader), SIGKILL);
    CHECK_EQ(sys::write(pair.ends[0], "x", 1), 1);
    CHECK_EQ(sys::read(pair.ends[1], &byte, 1), 1);
}

TEST_CASE(a_writer_waiting_for_room_is_signalled_when_its_peer_goes)
{
    nothing_left after;
    for (bool closes : {true, false}) {
        socket_pair pair{SOCK_STREAM};
        const std::string piece(1000, 'x');
        // Stops at the first piece that finds no room, leaving the stream full for both children.
        while (sys::send(pair.ends[0], piece.data(), piece.size(), MSG_DONTWAIT) > 0) {
        }
        // Neither keeps the peer open.
        pid_t writer = spawn([&] {
            sys::close(pair.ends[1]);
            sys::write(pair.ends[0], "y", 1);
        });
        pid_t quiet = spawn([&] {
            sys::close(pair.ends[1]);
            // Negated because an exit code cannot be negative: -EPIPE leaves the child as EPIPE.
            return -sys::send(pair.ends[0], "y", 1, MSG_NOSIGNAL);
        });
        sleep_ms(50);
        // Closing the end and shutting it for reading must have the same effect on a sender that
        // is already asleep.
        if (closes)
            pair.close(1);
        else
            sys::shutdown(pair.ends[1], SHUT_RD);
        CHECK_EQ(wait_for(writer), SIGPIPE, "closes %d", closes);
        CHECK_EQ(wait_for(quiet), wait_status::exited(EPIPE), "closes %d", closes);
    }
}

TEST_CASE(a_broken_stream_signals_its_writer)
{
    nothing_left after;
    socket_pair pair{SOCK_STREAM};
    pair.close(1);
    CHECK_EQ(sys::send(pair.ends[0], "x", 1, MSG_NOSIGNAL), -EPIPE);
    // Done in a child, since the signal ends the process that writes.
    CHECK_EQ(in_child([&] { sys::write(pair.ends[0], "x", 1); }), SIGPIPE);
    char byte;
    CHECK_EQ(sys::read(pair.ends[0], &byte, 1), 0);
    poll_record polled = {.descriptor = pair.ends[0], .events = POLLIN, .returned_events = 0};
    CHECK_EQ(sys::poll(&polled, 1, 0), 1);
    // Only POLLIN was asked for; the hang-up is reported without being requested.
    CHECK_EQ(polled.returned_events & POLLHUP, POLLHUP);

    // Reading on a socket shut for reading ends at once.
    socket_pair other{SOCK_STREAM};
    CHECK_EQ(sys::shutdown(other.ends[1], SHUT_RD), 0);
    CHECK_EQ(sys::read(other.ends[1], &byte, 1), 0);
    CHECK_EQ(sys::send(other.ends[0], "x", 1, MSG_NOSIGNAL), -EPIPE);
    CHECK_EQ(sys::recv(other.ends[1], &byte, 1, MSG_OOB), -EOPNOTSUPP);
}

TEST_CASE(descriptors_that_do_not_fit_are_released)
{
    nothing_left after;
    socket_pair pair{SOCK_DGRAM};
    int pipe_ends[2];
    REQUIRE_EQ(sys::pipe(pipe_ends), 0);
    int writer = pipe_ends[1];
    passed_files<3> three{writer, writer, writer};
    CHECK_EQ(send_files(pair.ends[0], three), 1);
    // The queued message keeps the pipe's write end open from here on, three times over.
    sys::close(writer);

    // Room for two descriptors.
    constexpr u32 room = sizeof(cmsghdr) + 2 * sizeof(int);
    struct {
        cmsghdr header;
        int files[2];
    } control = {};
    char byte;
    message received{&byte, 1, &control, room};
    CHECK_EQ(sys::recvmsg(pair.ends[1], &received.header, 0), 1);
    CHECK_EQ(received.header.flags & MSG_CTRUNC, MSG_CTRUNC);
    CHECK_EQ(control.header.cmsg_len, room);
    CHECK_EQ(received.header.control_len, room);
    for (int file : control.files) {
        // `control` started out zeroed, so a number above 2 shows that a new descriptor was really
        // filled in.
        CHECK(file > 2);
        sys::close(file);
    }
    // The pipe ends only when no write end is left, including the third one, which had no room and
    // was never seen here.
    CHECK(reads_end_of_file(pipe_ends[0]));
    sys::close(pipe_ends[0]);
}

TEST_CASE(credentials_and_descriptors_fill_a_small_area)
{
    nothing_left after;
    socket_pair pair{SOCK_DGRAM};
    CHECK_EQ(set_option(pair.ends[1], SO_PASSCRED, 1), 0);
    passed_files<1> one{pair.ends[0]};
    CHECK_EQ(send_files(pair.ends[0], one), 1);

    // dup gives the lowest free number. If the same number comes again after the receive, no
    // descriptor was installed unnoticed.
    int next_free = sys::dup(0);
    sys::close(next_free);
    // The credentials come first and use up all of it although they do not fit whole, so nothing
    // is left for the descriptor.
    constexpr u32 room = 16;
    constexpr u8 guard = 0xa5;
    u8 area[room + 16];
    std::memset(area, guard, sizeof area);
    char byte;
    message received{&byte, 1, area, room};
    CHECK_EQ(sys::recvmsg(pair.ends[1], &received.header, 0), 1);
    CHECK_EQ(received.header.control_len, room);
    CHECK_EQ(received.header.flags & MSG_CTRUNC, MSG_CTRUNC);
    // The 16 bytes behind the stated room must still hold the guard value.
    CHECK(std::ranges::all_of(area + room, area + sizeof area, [](u8 at) { return at == guard; }));
    int probe = sys::dup(0);
    CHECK_EQ(probe, next_free, "no descriptor was installed");
    sys::close(probe);

    // The credentials come whole when there is room.
    struct {
        cmsghdr header;
        credentials sender;
    } whole = {};
    CHECK_EQ(sys::send(pair.ends[0], "c", 1, 0), 1);
    message again{&byte, 1, &whole, sizeof whole};
    CHECK_EQ(sys::recvmsg(pair.ends[1], &again.header, 0), 1);
    CHECK_EQ(whole.header.cmsg_type, SCM_CREDENTIALS);
    CHECK_EQ(whole.sender.pid, sys::getpid());
}

TEST_CASE(a_message_carries_at_most_255_descriptors)
{
    nothing_left after;
    socket_pair pair{SOCK_STREAM};
    static passed_files<255> most{};
    static passed_files<256> too_many{};
    std::ranges::fill(most.files, 0);
    std::ranges::fill(too_many.files, 0);
    // Refused as a whole: the first read below gets one byte, the one sent with the 255.
    CHECK_EQ(send_files(pair.ends[0], too_many), -EINVAL);
    CHECK_EQ(send_files(pair.ends[0], most), 1);

    // The stream read ends with the files.
    CHECK_EQ(sys::write(pair.ends[0], "more", 4), 4);
    char text[8];
    // The same process sent everything, yet the five bytes do not join: a message with files ends
    // the read.
    CHECK_EQ(sys::read(pair.ends[1], text, sizeof text), 1);
    CHECK_EQ(sys::read(pair.ends[1], text, sizeof text), 4);

    // An ordinary user may not claim to be process 1. The child gives up root so that the parent
    // keeps it.
    CHECK_EQ(in_child([&] {
                 REQUIRE_EQ(sys::setuid(ordinary_user), 0);
                 struct {
                     cmsghdr header;
                     credentials claimed;
                 } control = {{sizeof control, SOL_SOCKET, SCM_CREDENTIALS}, {1, ordinary_user, 0}};
                 char byte = 'x';
                 message sent{&byte, 1, &control, sizeof control};
                 CHECK_EQ(sys::sendmsg(pair.ends[0], &sent.header, 0), -EPERM);
             }),
             0);
}

TEST_CASE(a_peek_leaves_the_files_queued)
{
    nothing_left after;
    socket_pair pair{SOCK_STREAM};
    int pipe_ends[2];
    REQUIRE_EQ(sys::pipe(pipe_ends), 0);
    passed_files<1> one{pipe_ends[1]};
    CHECK_EQ(send_files(pair.ends[0], one), 1);
    sys::close(pipe_ends[1]);

    // The peek must hand out a working descriptor and leave the message in place, so the second
    // round gets another one.
    for (unsigned flags : {MSG_PEEK, 0U}) {
        struct {
            cmsghdr header;
            int file;
        } control = {};
        char byte;
        message received{&byte, 1, &control, sizeof control};
        CHECK_EQ(sys::recvmsg(pair.ends[1], &received.header, flags), 1);
        CHECK_EQ(control.header.cmsg_type, SCM_RIGHTS);
        CHECK(control.file > 2);
        sys::close(control.file);
    }
    // Ends only if the peek left no extra reference to the write end behind.
    CHECK(reads_end_of_file(pipe_ends[0]));
    sys::close(pipe_ends[0]);
}

TEST_CASE(the_send_room_is_reported)
{
    nothing_left after;
    socket_pair pair{SOCK_STREAM};
    int room;
    CHECK_EQ(sys::ioctl(pair.ends[0], tty_request::output_count, &room), 0);
    CHECK_EQ(room, 32767);
    CHECK_EQ(sys::write(pair.ends[0], "x", 1), 1);
    CHECK_EQ(sys::ioctl(pair.ends[0], tty_request::output_count, &room), 0);
    // Not compared with 32766, since what a queued byte costs is not fixed here.
    CHECK(room < 32767);
    CHECK_EQ(sys::ioctl(pair.ends[0], 0x1234, &room), -EINVAL);
    CHECK_EQ(sys::ioctl(pair.ends[1], FIONREAD, bad_pointer<int>()), -EFAULT);
}

TEST_CASE(only_socket_level_options_are_served)
{
    nothing_left after;
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        socket_pair pair{type};
        int value = 1, length = sizeof value;
        // The option number stays 1 throughout, so it is the level that decides.
        for (int level : {0, 6, 17}) { // the IP, TCP and UDP levels
            CHECK_EQ(sys::setsockopt(pair.ends[0], level, 1, &value, sizeof value), -EOPNOTSUPP,
                     "type %d level %d", type, level);
            CHECK_EQ(sys::getsockopt(pair.ends[0], level, 1, &value, &length), -EOPNOTSUPP,
                     "type %d level %d", type, level);
        }
        CHECK_EQ(sys::getsockopt(pair.ends[0], SOL_SOCKET, SO_TYPE, &value, &length), 0);
        CHECK_EQ(value, type);
    }
}
