// Unix sockets by name: binding, made-up names, /proc/net/unix, listening, connecting and
// accepting.
// @module socket_family

#include "support/unix_sockets.h"

#include <string>

using namespace unix_test;

namespace {

// Drives AF_UNIX sockets through their naming and connecting calls and compares exact errors,
// address lengths and rows of the socket table. The helpers combine socket, bind, listen and
// connect: a failed bind or listen ends in a REQUIRE, while a failed connect comes back as a
// negative number for the caller to compare. Where a call is expected to wait, a child process
// makes it while the parent looks on and then lets it go. Bound paths are unlinked at the end,
// since the file outlives its socket and would make a later bind fail.
constexpr uid_t ordinary_user = 1000;

// The caller owns the descriptor returned. A default-constructed name holds the family alone, and
// binding to it lets the kernel pick an abstract name.
int bound_socket(int type, const name& where)
{
    int descriptor = sys::socket(AF_UNIX, type, 0);
    REQUIRE(descriptor >= 0);
    REQUIRE_EQ(sys::bind(descriptor, where.get(), where.length), 0);
    return descriptor;
}

int listener(const name& where, int backlog)
{
    int descriptor = bound_socket(SOCK_STREAM, where);
    REQUIRE_EQ(sys::listen(descriptor, backlog), 0);
    return descriptor;
}

// Gives the connected descriptor, or the negative error of the connect. The socket is closed on
// failure, so a caller that only compares the error has nothing to clean up.
int connected_to(const name& where, bool nonblocking = false)
{
    int descriptor = sys::socket(AF_UNIX, SOCK_STREAM, 0);
    REQUIRE(descriptor >= 0);
    // Set before the connect, so that a full backlog gives -EAGAIN at once where a blocking socket
    // would wait for room.
    if (nonblocking)
        sys::fcntl(descriptor, F_SETFL, O_NONBLOCK);
    long result = sys::connect(descriptor, where.get(), where.length);
    if (result < 0) {
        sys::close(descriptor);
        return result;
    }
    return descriptor;
}

// The view points into the caller's `address` and holds only until that is written again. Two
// names can share one buffer if the first is compared before the second is fetched.
std::string_view own_name(int descriptor, unix_socket_address& address)
{
    // Goes in as the room available and comes back as the length of the name.
    int length = sizeof address;
    REQUIRE_EQ(sys::getsockname(descriptor, &address, &length), 0);
    return {reinterpret_cast<const char*>(&address), static_cast<size_t>(length)};
}

} // namespace

TEST_CASE_IN_INIT(the_counters_load)
{
    REQUIRE_EQ(load_module("socket_family"), 0);
}

TEST_CASE(unbound_senders_get_names_in_turn)
{
    // Declared first and so destroyed last, once the other locals of the case are gone.
    nothing_left after;
    int first = sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    int second = sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    name family_only;
    CHECK_EQ(sys::bind(first, family_only.get(), family_only.length), 0);
    CHECK_EQ(sys::bind(second, family_only.get(), family_only.length), 0);

    unix_socket_address address;
    // Two bytes of family (1, low byte first), the zero byte that marks an abstract name and eight
    // digits: 2 + 1 + 8 = 11. The length is spelled out because the view would otherwise end at
    // the first zero. The literal is split because "\0" directly followed by digits would take
    // them into its octal escape.
    constexpr std::string_view expected_first{"\1\0\0"
                                              "00000001",
                                              11};
    constexpr std::string_view expected_second{"\1\0\0"
                                               "00000002",
                                               11};
    CHECK(own_name(first, address) == expected_first);
    CHECK(own_name(second, address) == expected_second);
    // The table shows the leading zero byte of an abstract name as '@'. The newline pins the end
    // of the name.
    CHECK_CONTAINS(file_text(SOCK_TABLE), " @00000001\n");
    // The socket has its name by now, and a second bind does not replace it.
    CHECK_EQ(sys::bind(first, family_only.get(), family_only.length), -EINVAL);

    // An unbound socket reports the family alone.
    int unbound = sys::socket(AF_UNIX, SOCK_STREAM, 0);
    int length = sizeof address;
    CHECK_EQ(sys::getsockname(unbound, &address, &length), 0);
    CHECK_EQ(length, 2);
    CHECK_EQ(sys::getpeername(unbound, &address, &length), -ENOTCONN);
    for (int descriptor : {first, second, unbound})
        sys::close(descriptor);
}

TEST_CASE(names_in_use_are_refused)
{
    nothing_left after;
    name path{"/tmp/bound"};
    int on_path = bound_socket(SOCK_DGRAM, path);
    // Stays unbound through all the refusals below. If one of them had left it a name, the later
    // -EINVAL could come from that name and would say nothing about the address.
    int again = sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK_EQ(sys::bind(again, path.get(), path.length), -EADDRINUSE);
    stat_record status;
    // Binding to a path makes a file of type socket there, and that file is what refuses the
    // second bind.
    CHECK_EQ(sys::stat("/tmp/bound", &status), 0);
    CHECK_EQ(status.mode & S_IFMT, S_IFSOCK);
    CHECK_CONTAINS(file_text(SOCK_TABLE), " /tmp/bound\n");

    // An abstract name is taken for its type only.
    name abstract{"@shared"};
    int datagram = bound_socket(SOCK_DGRAM, abstract);
    CHECK_EQ(sys::bind(again, abstract.get(), abstract.length), -EADDRINUSE);
    // The datagram socket still holds the same name here, so the two types do not get in each
    // other's way.
    int stream = bound_socket(SOCK_STREAM, abstract);

    // Lengths outside 3 to 110 and other families are invalid.
    name short_name{"@"};
    short_name.length = 2;
    // The family has to change as well: with AF_UNIX, a length of 2 is the valid request for a
    // name chosen by the kernel.
    short_name.address.family = AF_INET;
    CHECK_EQ(sys::bind(again, short_name.get(), short_name.length), -EINVAL);
    name long_name{"@x"};
    // One byte more than the whole address, so 111.
    CHECK_EQ(sys::bind(again, long_name.get(), sizeof(unix_socket_address) + 1), -EINVAL);

    for (int descriptor : {on_path, again, datagram, stream})
        sys::close(descriptor);
    // Closing the socket leaves the file behind.
    sys::unlink("/tmp/bound");
}

TEST_CASE(the_longest_path_goes_without_its_end)
{
    nothing_left after;
    name longest;
    // Fills the path to its last byte, with no room for a terminator. The prefix then replaces the
    // first five bytes, so the file lands in /tmp.
    std::memset(longest.address.path, 'p', UNIX_PATH_MAX);
    std::memcpy(longest.address.path, "/tmp/", 5);
    longest.length = sizeof longest.address;
    int receiver = sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK_EQ(sys::bind(receiver, longest.get(), longest.length), 0);

    // Larger than any AF_UNIX address, so that a byte written past the name falls into the buffer
    // and can be seen.
    alignas(u32) char address[MAX_SOCKET_ADDRESS];
    std::memset(address, 0x5a, sizeof address);
    int length = sizeof address;
    CHECK_EQ(sys::getsockname(receiver, address, &length), 0);
    // The full 110 bytes come back, with no terminator counted, and the filler behind them is
    // untouched.
    CHECK_EQ(length, longest.length);
    CHECK_EQ(address[longest.length], 0x5a);

    int sender = sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    // The lookup on sending must cut the name off at the same place as the bind did, or it would
    // not find the file.
    CHECK_EQ(sys::sendto(sender, "x", 1, 0, longest.get(), longest.length), 1);
    // One byte longer than the path and zeroed, because unlink needs the terminator that the
    // address has no room for.
    char path[UNIX_PATH_MAX + 1] = {};
    std::memcpy(path, longest.address.path, UNIX_PATH_MAX);
    CHECK_EQ(sys::unlink(path), 0);
    sys::close(receiver);
    sys::close(sender);
}

TEST_CASE(the_table_reads_the_same_in_pieces)
{
    nothing_left after;
    // Enough rows to take the table past 4096 bytes, which is checked below. With reads of 333
    // bytes, twelve end at 3996 and the thirteenth runs across 4096.
    constexpr int count = 100;
    int sockets[count];
    for (int& descriptor : sockets)
        descriptor = bound_socket(SOCK_DGRAM, name{});
    std::string whole{file_text(SOCK_TABLE)};
    CHECK(whole.starts_with("Num       RefCount Protocol Flags    Type St Inode Path\n"));
    CHECK(whole.size() > 4096, "%zu bytes", whole.size());

    // Odd-sized reads must fit together exactly.
    int table = sys::open(SOCK_TABLE, O_RDONLY);
    std::string pieces;
    char buffer[333];
    // An error ends the loop just as the end of the file does. The text is then short and the
    // comparison fails.
    for (long got; (got = sys::read(table, buffer, sizeof buffer)) > 0;)
        pieces.append(buffer, got);
    sys::close(table);
    // The sockets stay open until after this, as closing one would change the table between the
    // two readings.
    CHECK(pieces == whole);
    for (int descriptor : sockets)
        sys::close(descriptor);
}

TEST_CASE(listening_needs_a_bound_stream)
{
    nothing_left after;
    int unbound = sys::socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_EQ(sys::listen(unbound, 5), -EINVAL);
    int datagram = bound_socket(SOCK_DGRAM, name{"@dgram"});
    CHECK_EQ(sys::listen(datagram, 5), -EOPNOTSUPP);
    // The type is looked at before the state: a datagram socket is told that the call does not
    // exist for it, an idle stream that its state is wrong.
    CHECK_EQ(sys::accept(datagram, nullptr, nullptr), -EOPNOTSUPP);
    CHECK_EQ(sys::accept(unbound, nullptr, nullptr), -EINVAL);

    // Nobody there: a stream is refused, whatever the lookup found.
    name nowhere{"/tmp/nowhere"};
    // Covers a path without a file, an abstract name nobody has and one held by a datagram socket.
    // A datagram connect to a missing path gives -ENOENT instead, as checked further down.
    CHECK_EQ(connected_to(nowhere), -ECONNREFUSED);
    CHECK_EQ(connected_to(name{"@nobody"}), -ECONNREFUSED);
    CHECK_EQ(connected_to(name{"@dgram"}), -ECONNREFUSED);
    for (int descriptor : {unbound, datagram})
        sys::close(descriptor);
}

TEST_CASE(a_full_backlog_holds_connectors_back)
{
    nothing_left after;
    name where{"@server"};
    int server = listener(where, 1);
    int first = connected_to(where, true);
    CHECK(first >= 0);
    CHECK_EQ(connected_to(where, true), -EAGAIN);

    // A blocking connector goes on once the first is accepted.
    pid_t waiting = spawn([&] {
        int descriptor = connected_to(where);
        CHECK(descriptor >= 0);
        CHECK_EQ(sys::write(descriptor, "late", 4), 4);
    });
    // Gives the child time to reach its connect. The 0 from waitpid then says that it is still
    // running, and so held back.
    sleep_ms(100);
    int status;
    CHECK_EQ(sys::waitpid(waiting, &status, WNOHANG), 0);

    unix_socket_address peer;
    int length = sizeof peer;
    int accepted = sys::accept(server, &peer, &length);
    CHECK(accepted >= 0);
    // `first` never called bind, so connecting gave it a name of 2 + 1 + 8 bytes.
    CHECK_EQ(length, 11); // the connector was given a name
    // The child ends before its connection is accepted: a place in the queue is all that connect
    // and write need.
    CHECK_EQ(wait_for(waiting), 0);
    int second = sys::accept(server, nullptr, nullptr);
    CHECK_EQ(sys::connect(first, where.get(), where.length), -EISCONN);
    char text[8];
    CHECK_EQ(sys::read(second, text, sizeof text), 4);
    // What the child wrote outlives it. The end of the stream follows only after those four bytes.
    CHECK_EQ(sys::read(second, text, sizeof text), 0);

    // Set only now, when the queue is empty and a blocking accept would wait for good.
    sys::fcntl(server, F_SETFL, O_NONBLOCK);
    CHECK_EQ(sys::accept(server, nullptr, nullptr), -EAGAIN);
    for (int descriptor : {server, first, accepted, second})
        sys::close(descriptor);
}

TEST_CASE(connections_carry_names_and_credentials)
{
    nothing_left after;
    name where{"/tmp/server"};
    int server = listener(where, 1000);
    // One task can play both sides, because connect returns once the connection is queued and does
    // not wait for accept.
    int client = connected_to(where);
    int accepted = sys::accept(server, nullptr, nullptr);
    REQUIRE(accepted >= 0);

    unix_socket_address address;
    // The accepted socket goes by the name of its listener, compared byte for byte including the
    // family.
    CHECK(own_name(accepted, address) ==
          std::string_view(reinterpret_cast<const char*>(where.get()), where.length));
    int length = sizeof address;
    CHECK_EQ(sys::getpeername(client, &address, &length), 0);
    CHECK_EQ(length, where.length);
    CHECK_EQ(sys::getpeername(accepted, &address, &length), 0);
    CHECK_EQ(length, 11); // the name the client was given

    credentials peer;
    int size = sizeof peer;
    CHECK_EQ(sys::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size), 0);
    // Both ends were made by this process, so each must name it as its peer.
    CHECK_EQ(peer.pid, sys::getpid());
    CHECK_EQ(sys::getsockopt(accepted, SOL_SOCKET, SO_PEERCRED, &peer, &size), 0);
    CHECK_EQ(peer.pid, sys::getpid());

    CHECK_EQ(sys::write(client, "ping", 4), 4);
    char text[4];
    CHECK_EQ(sys::read(accepted, text, sizeof text), 4);
    CHECK_EQ(sys::write(accepted, "pong", 4), 4);
    CHECK_EQ(sys::read(client, text, sizeof text), 4);
    CHECK(std::string_view(text, 4) == "pong");

    // A stream takes no name to send to.
    CHECK_EQ(sys::sendto(client, "x", 1, 0, where.get(), where.length), -EISCONN);
    for (int descriptor : {server, client, accepted})
        sys::close(descriptor);
    sys::unlink("/tmp/server");
}

TEST_CASE(a_backlog_of_none_still_admits_one)
{
    nothing_left after;
    name where{"@zero"};
    // Same outcome as with a backlog of 1 above: one connection waits and the second is turned
    // away.
    int server = listener(where, 0);
    int client = connected_to(where, true);
    CHECK(client >= 0);
    CHECK_EQ(connected_to(where, true), -EAGAIN);
    sys::close(client);
    sys::close(server);
}

TEST_CASE(a_connection_never_accepted_goes_with_its_listener)
{
    nothing_left after;
    name where{"@closing"};
    int server = listener(where, 5);
    int client = connected_to(where);
    // Succeeds before any accept, since the queued end can already take data.
    CHECK_EQ(sys::write(client, "lost", 4), 4);
    sys::close(server);
    char byte;
    CHECK_EQ(sys::read(client, &byte, 1), 0);
    // Without MSG_NOSIGNAL the broken stream would raise SIGPIPE and kill the caller.
    CHECK_EQ(sys::send(client, "x", 1, MSG_NOSIGNAL), -EPIPE);
    sys::close(client);
}

TEST_CASE(datagram_peers_are_checked)
{
    nothing_left after;
    name stream_path{"/tmp/stream"};
    int stream = listener(stream_path, 1);
    int datagram = sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK_EQ(sys::connect(datagram, stream_path.get(), stream_path.length), -EPROTOTYPE);

    name closed_path{"/tmp/closed"};
    int receiver = bound_socket(SOCK_DGRAM, closed_path);
    // Takes the write permission away, which connecting and sending to a socket file both need.
    // Root gets past that, as the connect after the child shows.
    CHECK_EQ(sys::chmod("/tmp/closed", 0555), 0);
    // The change of user stays in the child. Both of its calls fail, so the shared `datagram` is
    // still unconnected when the parent goes on.
    CHECK_EQ(in_child([&] {
                 REQUIRE_EQ(sys::setuid(ordinary_user), 0);
                 CHECK_EQ(sys::connect(datagram, closed_path.get(), closed_path.length), -EACCES);
                 CHECK_EQ(sys::sendto(datagram, "x", 1, 0, closed_path.get(), closed_path.length),
                          -EACCES);
             }),
             0);
    CHECK_EQ(sys::connect(datagram, closed_path.get(), closed_path.length), 0);
    CHECK_EQ(sys::connect(datagram, nullptr, 0), 0);
    name missing{"/tmp/missing"};
    CHECK_EQ(sys::connect(datagram, missing.get(), missing.length), -ENOENT);

    // A peer connected elsewhere takes nobody else's messages.
    int third = sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    // The pointer and the length come from two temporaries, which both live until the end of the
    // full expression.
    CHECK_EQ(sys::connect(receiver, name{"@elsewhere"}.get(), name{"@elsewhere"}.length),
             -ECONNREFUSED);
    int elsewhere = bound_socket(SOCK_DGRAM, name{"@elsewhere"});
    CHECK_EQ(sys::connect(receiver, name{"@elsewhere"}.get(), name{"@elsewhere"}.length), 0);
    // `receiver` now has a peer of its own, so `third` may not choose it.
    CHECK_EQ(sys::connect(third, closed_path.get(), closed_path.length), -EINVAL);
    for (int descriptor : {stream, datagram, receiver, third, elsewhere})
        sys::close(descriptor);
    sys::unlink("/tmp/stream");
    sys::unlink("/tmp/closed");
}
