// The socket layer through its system calls, on the pairs of the test family.
// @module socket_family

#include "support/harness.h"
#include "support/memory.h"
#include "support/socket_family.h"

#include <algorithm>
#include <array>

namespace {

// Drives the socket system calls on sockets of a test family, from argument checks and options
// through data, passed descriptors and credentials to failing allocations. The first case loads
// the family's module, and the cases after it rely on that. Many cases begin with a nothing_left,
// which notes the socket and buffer counts and compares them once the case's own sockets are
// closed. The helpers above the cases build messages and control areas, including malformed ones,
// and hand back raw results so that a case can expect a particular error.
constexpr uid_t ordinary_user = 1000;
constexpr size_t max_passed = 255; // files in one message

// Reads the counters file afresh on each call, so two calls compare two moments.
long counter(const char* label)
{
    return number_after(file_text(TEST_FAMILY_COUNTERS), label);
}

// Every socket and buffer that a case makes is gone when it ends.
struct nothing_left : pinned {
    // Both counts are taken at construction, so this object has to be declared before the first
    // socket of a case. Locals are destroyed in reverse order, which makes its destructor run
    // after the pair and the descriptors declared below it have been closed.
    long sockets = counter("sockets: used ");
    long buffers = counter("buffers: ");

    ~nothing_left()
    {
        CHECK_EQ(counter("sockets: used "), sockets);
        CHECK_EQ(counter("buffers: "), buffers);
    }
};

struct socket_pair : pinned {
    socket_pair() { REQUIRE_EQ(sys::socketpair(TEST_FAMILY, SOCK_DGRAM, 0, ends), 0); }
    ~socket_pair()
    {
        // An end already given up through close() is -1 and is passed over.
        for (int end : ends)
            if (end >= 0)
                sys::close(end);
    }

    // Storing -1 before the system call keeps the destructor from closing the same number again,
    // when it might already belong to another file.
    void close(int which) { sys::close(std::exchange(ends[which], -1)); }

    int ends[2];
};

// Takes at most six arguments, since the copy does not check the array's size. Words not given are
// zero, so an empty list still hands over six readable words.
long multiplexed(int call, std::initializer_list<u32> arguments)
{
    u32 words[6] = {};
    std::ranges::copy(arguments, words);
    return sys::socketcall(call, words);
}

// Also checks that the whole four-byte value was reported. The value starts at -1, so a call that
// wrote nothing cannot pass for an option that is 0.
int option(int descriptor, int name)
{
    int value = -1;
    int length = sizeof value;
    CHECK_EQ(sys::getsockopt(descriptor, SOL_SOCKET, name, &value, &length), 0);
    CHECK_EQ(length, static_cast<int>(sizeof value));
    return value;
}

// Returns the call's result unchecked, because many callers expect a refusal.
long set_option(int descriptor, int name, int value)
{
    return sys::setsockopt(descriptor, SOL_SOCKET, name, &value, sizeof value);
}

// A message with one piece of data and, if given, a control area.
struct message : pinned {
    // The header stores the address of the piece in this same object, so a copied message would
    // still point into the first one. Data and control memory belong to the caller and must
    // outlive the message.
    explicit message(void* data, size_t size, void* control = nullptr, u32 control_size = 0)
        : piece{address_of(data), size}
    {
        header.iov = address_of(&piece);
        header.iov_count = 1;
        header.control = address_of(control);
        header.control_len = control_size;
    }

    iovec piece;
    msghdr header = {};
};

// Control messages laid out as a sender writes them.
struct control_builder {
    // Room for the largest list used here: 256 descriptors take 12 + 1024 = 1036 bytes. Nothing
    // checks the bound, so the messages added to one builder must fit together.
    alignas(u32) u8 bytes[2048] = {};
    u32 length = 0;

    // Appends one control message after those already there. A non-zero `declared` changes only
    // the length written in the header, while the bytes stored and the step to the next message
    // follow the real data. That is how a case makes a header that lies about its size.
    template <typename T>
    control_builder& add(int type, const T* items, size_t count, u32 declared = 0)
    {
        // Three descriptors are 12 bytes of data, so with the 12-byte header cmsg_len becomes 24.
        u32 data = count * sizeof(T);
        cmsghdr header = {.cmsg_len = declared ? declared : static_cast<u32>(sizeof header) + data,
                          .cmsg_level = SOL_SOCKET,
                          .cmsg_type = type};
        __builtin_memcpy(bytes + length, &header, sizeof header);
        __builtin_memcpy(bytes + length + sizeof header, items, data);
        length += cmsg_align(sizeof header + data);
        return *this;
    }
};

// Sends one byte of data with the control area, so success is a result of 1. A non-zero `length`
// replaces the builder's own, to present an area cut short.
long send_control(int descriptor, const control_builder& control, u32 length = 0)
{
    char byte = 'x';
    message sent{&byte, 1, const_cast<u8*>(control.bytes), length ? length : control.length};
    return sys::sendmsg(descriptor, &sent.header, 0);
}

// Holds one descriptor number 256 times, one more than a message may carry, so that the limit can
// be tested from both sides.
std::array<int, max_passed + 1> copies_of(int descriptor)
{
    std::array<int, max_passed + 1> copies;
    copies.fill(descriptor);
    return copies;
}

// Whether the pipe's write end is closed everywhere.
bool reads_end_of_file(int reader)
{
    char byte;
    // Each call takes one byte if there is one, and waits if the pipe is empty while a write end
    // is still open. A caller expecting false must therefore have written a byte for each call.
    return sys::read(reader, &byte, 1) == 0;
}

} // namespace

TEST_CASE_IN_INIT(the_family_loads)
{
    REQUIRE_EQ(load_module("socket_family"), 0);
}

TEST_CASE(calls_refuse_what_they_cannot_serve)
{
    nothing_left after;
    // Family numbers end just below NPROTO, so this is the first one out of range.
    CHECK_EQ(sys::socket(NPROTO, SOCK_DGRAM, 0), -EINVAL);
    CHECK_EQ(sys::socket(TEST_FAMILY, 6, 0), -EINVAL);
    CHECK_EQ(sys::socket(TEST_FAMILY, SOCK_DGRAM, -1), -EINVAL);
    // A type the family does not serve gets a different error from type 6 above, which is refused
    // as an invalid argument.
    CHECK_EQ(sys::socket(TEST_FAMILY, SOCK_STREAM, 0), -ESOCKTNOSUPPORT);
    CHECK_EQ(multiplexed(socket_call::socket, {NPROTO, SOCK_DGRAM, 0}), -EINVAL);
    // Call numbers run from 1 to that of recvmsg; the two checks take the number just outside
    // either end.
    CHECK_EQ(multiplexed(0, {}), -EINVAL);
    CHECK_EQ(multiplexed(socket_call::recvmsg + 1, {}), -EINVAL);
    CHECK_EQ(sys::socketcall(socket_call::socket, bad_pointer<u32>()), -EFAULT);

    int pipe_ends[2];
    REQUIRE_EQ(sys::pipe(pipe_ends), 0);
    // An open descriptor that is no socket and a number that is not open give different errors.
    CHECK_EQ(sys::bind(pipe_ends[0], "", 0), -ENOTSOCK);
    CHECK_EQ(sys::listen(99, 1), -EBADF);
    sys::close(pipe_ends[0]);
    sys::close(pipe_ends[1]);

    socket_pair pair;
    // The buffer really has the extra byte, so the refusal below comes from the length and not
    // from unreadable memory. A length of 0 passes that check and gets as far as the missing bind
    // operation.
    alignas(u32) char address[MAX_SOCKET_ADDRESS + 1] = {};
    CHECK_EQ(sys::bind(pair.ends[0], address, sizeof address), -EINVAL);
    CHECK_EQ(sys::bind(pair.ends[0], address, 0), -EOPNOTSUPP);
    CHECK_EQ(sys::lseek(pair.ends[0], 0, 0), -ESPIPE);
    char byte = 0;
    CHECK_EQ(sys::pread(pair.ends[0], &byte, 1, 0), -ESPIPE);
    CHECK_EQ(sys::pwrite(pair.ends[0], &byte, 1, 0), -ESPIPE);

    char path[32];
    bounded_writer{path}.print("/proc/self/fd/%d", pair.ends[0]);
    // The link in /proc names the socket, but a socket cannot be opened a second time by path.
    CHECK_EQ(sys::open(path, O_RDWR), -ENXIO);
}

TEST_CASE(message_headers_are_checked_before_the_family_sees_them)
{
    nothing_left after;
    socket_pair pair;
    char byte = 'x';
    message sent{&byte, 1};

    // Static, as an array of this many vectors is too large for a comfortable stack frame. The
    // elements are empty, so only their count can be the reason for the first two refusals.
    static iovec vectors[MAX_IOVEC_COUNT + 1];
    for (iovec& element : vectors)
        element = {address_of(&byte), 0};
    sent.header.iov = address_of(vectors);
    sent.header.iov_count = MAX_IOVEC_COUNT + 1;
    CHECK_EQ(sys::sendmsg(pair.ends[0], &sent.header, 0), -EINVAL);
    CHECK_EQ(sys::recvmsg(pair.ends[0], &sent.header, 0), -EINVAL);

    // The lengths add up to 0x7fffffff + 1 = 0x80000000, which no longer fits a signed 32-bit
    // result.
    iovec too_long[2] = {{address_of(&byte), 0x7fffffff}, {address_of(&byte), 1}};
    sent.header.iov = address_of(too_long);
    sent.header.iov_count = 2;
    CHECK_EQ(sys::sendmsg(pair.ends[0], &sent.header, 0), -EMSGSIZE);

    // More vectors than the stack holds are charged to the sock for the call.
    sent.header.iov = address_of(vectors);
    sent.header.iov_count = 9;
    // The ninth vector is the only one with a byte in it, so a result of 1 shows that the last
    // vector was used too.
    vectors[8].len = 1;
    CHECK_EQ(sys::sendmsg(pair.ends[0], &sent.header, 0), 1);
    CHECK_EQ(sys::recv(pair.ends[1], &byte, 1, 0), 1);

    static u8 control[0x2800];
    // 10240 is 0x2800, the full size of the array, so the area is readable and only its size is
    // refused.
    message with_control{&byte, 1, control, 10240};
    CHECK_EQ(sys::sendmsg(pair.ends[0], &with_control.header, 0), -ENOBUFS);
    // As a signed number this length is negative; it must be refused like a large one and not slip
    // under the limit.
    with_control.header.control_len = 0x80000000;
    CHECK_EQ(sys::sendmsg(pair.ends[0], &with_control.header, 0), -ENOBUFS);
    CHECK_EQ(sys::sendmsg(pair.ends[0], bad_pointer<msghdr>(), 0), -EFAULT);
}

TEST_CASE(an_unknown_family_is_asked_of_the_module_loader)
{
    // Removing the old entry first makes the write create a new file with mode 0755, instead of
    // writing into whatever the name led to.
    sys::unlink("/sbin/modprobe");
    REQUIRE_EQ(write_file("/sbin/modprobe", "#!/bin/sh\necho $* >> /tmp/requested\n", 0755), 0);
    // The script only records its arguments and loads nothing, so the family stays unknown and the
    // call still fails. AF_PACKET is 17, the number expected in the requested name.
    CHECK_EQ(sys::socket(AF_PACKET, SOCK_DGRAM, 0), -EINVAL);
    CHECK_CONTAINS(file_text("/tmp/requested"), "net-pf-17\n");
}

TEST_CASE(socket_level_options)
{
    socket_pair pair;
    int end = pair.ends[0];
    CHECK_EQ(option(end, SO_SNDBUF), 32767);
    CHECK_EQ(option(end, SO_RCVBUF), 32767);
    CHECK_EQ(option(end, SO_TYPE), SOCK_DGRAM);
    CHECK_EQ(option(end, SO_ERROR), 0);
    CHECK_EQ(option(end, SO_RCVLOWAT), 1);

    // A request is cut to the maximum of 32767, doubled, and raised to a floor of 2048 for sending
    // or 256 for receiving. So 20000 gives 40000, 1000000 gives 2 * 32767 = 65534, and 100 gives
    // 200, raised to 2048. Negative requests end at the floor. The last SO_SNDBUF row leaves 2048
    // in place, which the short read further down relies on.
    struct {
        int name, requested, granted;
    } buffers[] = {
        {SO_SNDBUF, 100, 2048},    {SO_SNDBUF, 20000, 40000}, {SO_SNDBUF, 1000000, 65534},
        {SO_SNDBUF, -5, 2048},     {SO_RCVBUF, 10, 256},      {SO_RCVBUF, -2147483647 - 1, 256},
        {SO_RCVBUF, 40000, 65534},
    };
    for (auto [name, requested, granted] : buffers) {
        CHECK_EQ(set_option(end, name, requested), 0, "%d", requested);
        CHECK_EQ(option(end, name), granted, "%d", requested);
    }
    // A maximum raised to the top of the range doubles to the largest limit, not round past it.
    constexpr int largest = 2147483647;
    // The maximum is shared by the whole system, so it is put back to 32767 once the doubled value
    // has been read.
    REQUIRE_EQ(write_file("/proc/sys/net/core/rmem_max", "2147483647\n"), 0);
    CHECK_EQ(set_option(end, SO_RCVBUF, largest), 0);
    CHECK_EQ(option(end, SO_RCVBUF), largest);
    REQUIRE_EQ(write_file("/proc/sys/net/core/rmem_max", "32767\n"), 0);

    // Each flag reads back as 0 or 1, and setting one leaves the others alone.
    constexpr int flags[] = {SO_DEBUG,     SO_REUSEADDR, SO_KEEPALIVE, SO_DONTROUTE, SO_BROADCAST,
                             SO_OOBINLINE, SO_NO_CHECK,  SO_BSDCOMPAT, SO_PASSCRED};
    for (int name : flags) {
        // Setting 5 and reading 1 shows that the value is reduced to a flag. Each flag is cleared
        // at the end of its round, so the inner loop should find exactly one of them set.
        CHECK_EQ(set_option(end, name, 5), 0, "%d", name);
        for (int other : flags)
            CHECK_EQ(option(end, other), other == name ? 1 : 0, "%d after %d", other, name);
        CHECK_EQ(set_option(end, name, 0), 0, "%d", name);
    }

    int value = 1;
    // Three bytes are less than an int, and the four given for SO_LINGER on the next line are less
    // than its 8-byte structure.
    CHECK_EQ(sys::setsockopt(end, SOL_SOCKET, SO_REUSEADDR, &value, 3), -EINVAL);
    CHECK_EQ(sys::setsockopt(end, SOL_SOCKET, SO_LINGER, &value, sizeof value), -EINVAL);
    CHECK_EQ(sys::setsockopt(end, SOL_SOCKET, SO_REUSEADDR, bad_pointer(), 4), -EFAULT);
    for (int refused : {SO_TYPE, SO_ERROR, SO_PEERCRED, SO_RCVTIMEO, 0x4242})
        CHECK_EQ(set_option(end, refused, 1), -ENOPROTOOPT, "%#x", refused);

    linger_value linger = {1, 7};
    CHECK_EQ(sys::setsockopt(end, SOL_SOCKET, SO_LINGER, &linger, sizeof linger), 0);
    linger_value read_back = {};
    int length = sizeof read_back;
    CHECK_EQ(sys::getsockopt(end, SOL_SOCKET, SO_LINGER, &read_back, &length), 0);
    CHECK(length == 8 && read_back.on == 1 && read_back.seconds == 7);

    // A short length gets that many bytes, and a negative one nothing.
    int partial = -1;
    length = 2;
    CHECK_EQ(sys::getsockopt(end, SOL_SOCKET, SO_SNDBUF, &partial, &length), 0);
    // The buffer limit is 2048, or 0x0800. Only the two low bytes of the -1 are overwritten, which
    // leaves 0xffff0800, that is -65536 + 2048 = -63488.
    CHECK(length == 2 && partial == (-1 & ~0xffff) + 2048);
    length = -1;
    CHECK_EQ(sys::getsockopt(end, SOL_SOCKET, SO_SNDBUF, &partial, &length), -EFAULT);
    // The length is checked before the option's name: the same unknown option gives -EFAULT with a
    // length of -1 and -ENOPROTOOPT with 4.
    CHECK_EQ(sys::getsockopt(end, SOL_SOCKET, 0x4242, &partial, &length), -EFAULT);
    length = 4;
    CHECK_EQ(sys::getsockopt(end, SOL_SOCKET, 0x4242, &partial, &length), -ENOPROTOOPT);

    CHECK_EQ(set_option(end, SO_PRIORITY, 7), 0);
    // Giving up root cannot be undone, so it happens in a child. The child shares the socket, and
    // priority 7 set by root beforehand does not let it ask for 7 again. Clearing SO_DEBUG needs
    // no privilege, only setting it does.
    CHECK_EQ(in_child([&] {
                 REQUIRE_EQ(sys::setuid(ordinary_user), 0);
                 CHECK_EQ(set_option(end, SO_PRIORITY, 6), 0);
                 CHECK_EQ(set_option(end, SO_PRIORITY, 7), -EPERM);
                 CHECK_EQ(set_option(end, SO_PRIORITY, -1), -EPERM);
                 CHECK_EQ(set_option(end, SO_DEBUG, 1), -EACCES);
                 CHECK_EQ(set_option(end, SO_DEBUG, 0), 0);
                 CHECK_EQ(option(end, SO_PRIORITY), 6);
             }),
             0);
}

TEST_CASE(data_reaches_the_peer_by_every_call)
{
    nothing_left after;
    socket_pair pair;
    // The binding copies the two numbers, so they keep their values even after the pair closes an
    // end.
    auto [one, other] = pair.ends;
    char text[16] = {};

    CHECK_EQ(sys::send(one, "send", 4, 0), 4);
    CHECK_EQ(sys::recv(other, text, sizeof text, 0), 4);
    CHECK_EQ(std::string_view(text, 4), "send");

    CHECK_EQ(sys::write(one, "write", 5), 5);
    CHECK_EQ(sys::read(other, text, sizeof text), 5);
    // An empty write must queue nothing, or the readv below would meet an empty message ahead of
    // "vector".
    CHECK_EQ(sys::write(one, "", 0), 0);

    io_vector pieces[] = {{address_of("vec"), 3}, {address_of("tor"), 3}};
    CHECK_EQ(sys::writev(one, pieces, 2), 6);
    char first[2], second[8] = {};
    // The pieces are split at another place than they were sent: "vec" and "tor" arrive as "ve"
    // and "ctor", which shows that the message is one run of bytes.
    io_vector into[] = {{address_of(first), 2}, {address_of(second), sizeof second}};
    CHECK_EQ(sys::readv(other, into, 2), 6);
    CHECK_EQ(std::string_view(second, 4), "ctor");

    // The name is cut to the caller's room, and its whole length reported.
    alignas(u32) char name[MAX_SOCKET_ADDRESS];
    __builtin_memset(name, '?', sizeof name);
    // The name has three bytes, two for the family and a 'p'. With room for two, the third byte
    // keeps its '?' while the length comes back as 3.
    int length = 2;
    CHECK_EQ(sys::sendto(one, "to", 2, 0, name, 0), 2);
    CHECK_EQ(sys::recvfrom(other, text, sizeof text, 0, name, &length), 2);
    CHECK(length == 3 && name[0] == TEST_FAMILY && name[1] == 0 && name[2] == '?');
    length = sizeof name;
    CHECK_EQ(sys::getpeername(one, name, &length), 0);
    CHECK(length == 3 && name[2] == 'p');
    length = 1;
    CHECK_EQ(sys::getsockname(one, name, &length), 0);
    CHECK_EQ(length, 3);
    CHECK_EQ(sys::getsockname(one, name, bad_pointer<int>()), -EFAULT);

    // A peek leaves the message for the next reader; a short buffer cuts it.
    CHECK_EQ(sys::send(one, "peeked", 6, 0), 6);
    CHECK_EQ(sys::recv(other, text, sizeof text, MSG_PEEK), 6);
    // Three bytes of room for six of data: the call returns 3 and sets MSG_TRUNC. The rest is
    // dropped, as the next receive below gets "mux".
    message received{text, 3};
    alignas(u32) char from[MAX_SOCKET_ADDRESS];
    received.header.name = address_of(from);
    received.header.name_len = sizeof from;
    CHECK_EQ(sys::recvmsg(other, &received.header, 0), 3);
    CHECK(received.header.flags == MSG_TRUNC && received.header.name_len == 3 &&
          received.header.control_len == 0);

    // Through the multiplexer, each call takes its arguments from the array.
    CHECK_EQ(multiplexed(socket_call::send, {u32(one), address_of("mux"), 3, 0}), 3);
    // The last two words are null, so no sender's name is asked for.
    CHECK_EQ(multiplexed(socket_call::recvfrom, {u32(other), address_of(text), 16, 0, 0, 0}), 3);
    CHECK_EQ(std::string_view(text, 3), "mux");
    int pair_out[2];
    CHECK_EQ(
        multiplexed(socket_call::socketpair, {TEST_FAMILY, SOCK_DGRAM, 0, address_of(pair_out)}),
        0);
    CHECK_EQ(multiplexed(socket_call::shutdown, {u32(pair_out[0]), 0}), -EOPNOTSUPP);
    sys::close(pair_out[0]);
    sys::close(pair_out[1]);
}

TEST_CASE(accept_skips_a_connection_that_went_away)
{
    nothing_left after;
    descriptor listening{sys::socket(TEST_FAMILY, SOCK_DGRAM, 0)};
    CHECK_EQ(sys::listen(listening, 1), 0);
    descriptor gone{sys::socket(TEST_FAMILY, SOCK_DGRAM, 0)};
    descriptor staying{sys::socket(TEST_FAMILY, SOCK_DGRAM, 0)};
    CHECK_EQ(sys::connect(gone, nullptr, 0), 0);
    CHECK_EQ(sys::connect(staying, nullptr, 0), 0);
    // This socket connected first and so heads the queue. With it closed, an accept that wants the
    // peer's name has to pass over it and return the next connection.
    sys::close(gone);

    alignas(u32) char name[MAX_SOCKET_ADDRESS];
    int length = sizeof name;
    descriptor accepted{sys::accept(listening, name, &length)};
    CHECK(accepted >= 0 && length == 3 && name[2] == 'p');
    // The data arriving at `staying` proves which of the two connections was accepted.
    CHECK_EQ(sys::send(accepted, "hi", 2, 0), 2);
    char text[2];
    CHECK_EQ(sys::recv(staying, text, sizeof text, 0), 2);

    // Without a name wanted, a connection is taken as it is.
    CHECK_EQ(sys::connect(accepted, nullptr, 0), -ECONNREFUSED);
    // The queue is empty by now, and a blocking accept would wait here for ever.
    CHECK_EQ(sys::fcntl(listening, F_SETFL, O_NONBLOCK), 0);
    CHECK_EQ(sys::accept(listening, nullptr, nullptr), -EAGAIN);
}

TEST_CASE(waiting_for_data_and_for_send_space)
{
    nothing_left after;
    socket_pair pair;
    auto [one, other] = pair.ends;
    char data[1000] = {};

    CHECK_EQ(sys::recv(other, data, 1, MSG_DONTWAIT), -EAGAIN);
    CHECK_EQ(sys::fcntl(other, F_SETFL, O_NONBLOCK), 0);
    CHECK_EQ(sys::read(other, data, 1), -EAGAIN);

    // The least send allowance holds three of these, charged by their areas.
    CHECK_EQ(set_option(one, SO_SNDBUF, 0), 0);
    int sent = 0;
    while (sys::send(one, data, sizeof data, MSG_DONTWAIT) == sizeof data)
        ++sent;
    CHECK_EQ(sent, 3);
    poll_record polled = {.descriptor = one, .events = POLLOUT};
    CHECK_EQ(sys::poll(&polled, 1, 0), 0);
    polled = {.descriptor = other, .events = POLLIN};
    CHECK_EQ(sys::poll(&polled, 1, 0), 1);

    // A blocked writer goes on once the reader has made room.
    pid_t writer = spawn([&] { CHECK_EQ(sys::send(one, data, sizeof data, 0), 1000); });
    sleep_ms(50);
    for (int taken = 0; taken < 3; ++taken)
        CHECK_EQ(sys::recv(other, data, sizeof data, 0), 1000);
    CHECK_EQ(wait_for(writer), 0);
    CHECK_EQ(sys::recv(other, data, sizeof data, 0), 1000);

    // A message that no memory can hold fails at once, and does not wait for an allowance.
    CHECK_EQ(set_option(one, SO_SNDBUF, 1000000), 0);
    static char huge[200000];
    CHECK_EQ(sys::send(one, huge, sizeof huge, 0), -ENOBUFS);

    // A reader sees the end once the peer is gone.
    pair.close(0);
    CHECK_EQ(sys::recv(other, data, sizeof data, 0), 0);
}

TEST_CASE(passed_descriptors_are_installed_as_far_as_they_fit)
{
    nothing_left after;
    socket_pair pair;
    auto [one, other] = pair.ends;
    int pipe_ends[2];
    REQUIRE_EQ(sys::pipe(pipe_ends), 0);
    auto copies = copies_of(pipe_ends[1]);

    CHECK_EQ(send_control(one, control_builder{}.add(SCM_RIGHTS, copies.data(), 3)), 1);
    // From here on only the message in flight keeps the pipe's write end open.
    sys::close(pipe_ends[1]);

    // 20 bytes hold the 12-byte header and two of the three descriptors. The 8 bytes behind them
    // are a guard that must keep its pattern.
    alignas(u32) u8 area[20 + 8];
    __builtin_memset(area, 0xa5, sizeof area);
    char byte;
    message received{&byte, 1, area, 20};
    CHECK_EQ(sys::recvmsg(other, &received.header, 0), 1);
    cmsghdr header;
    __builtin_memcpy(&header, area, sizeof header);
    CHECK(header.cmsg_len == 20 && header.cmsg_level == SOL_SOCKET &&
          header.cmsg_type == SCM_RIGHTS);
    CHECK(received.header.flags == MSG_CTRUNC && received.header.control_len == 20);
    CHECK(area[20] == 0xa5 && area[27] == 0xa5);

    int installed[2];
    __builtin_memcpy(installed, area + sizeof header, sizeof installed);
    // Writes two bytes, one for each of the two checks below that expect the pipe to be still
    // open.
    for (int descriptor : installed)
        CHECK_EQ(sys::write(descriptor, "!", 1), 1);
    CHECK(!reads_end_of_file(pipe_ends[0]));
    sys::close(installed[0]);
    CHECK(!reads_end_of_file(pipe_ends[0]));
    sys::close(installed[1]);
    // Both bytes have been read and both installed descriptors closed. The end is seen only if the
    // third file, which found no room, was let go as well.
    CHECK(reads_end_of_file(pipe_ends[0]));
    sys::close(pipe_ends[0]);
}

TEST_CASE(a_list_holds_at_most_255_files)
{
    nothing_left after;
    socket_pair pair;
    auto [one, other] = pair.ends;
    auto copies = copies_of(other);

    CHECK_EQ(send_control(one, control_builder{}.add(SCM_RIGHTS, copies.data(), 256)), -EINVAL);
    // The limit counts over all lists of one message: 200 + 56 = 256 is refused, while 200 + 55 =
    // 255 passes.
    CHECK_EQ(send_control(one, control_builder{}
                                   .add(SCM_RIGHTS, copies.data(), 200)
                                   .add(SCM_RIGHTS, copies.data(), 56)),
             -EINVAL);
    CHECK_EQ(send_control(one, control_builder{}
                                   .add(SCM_RIGHTS, copies.data(), 200)
                                   .add(SCM_RIGHTS, copies.data(), 55)),
             1);

    // With descriptors for only some, those are installed and reported, and the rest dropped.
    CHECK_EQ(in_child([&] {
                 // Allows descriptor numbers 0 to 9 only. The child has its own table, so the
                 // parent's limit stays as it was.
                 resource_limit few = {10, 10};
                 REQUIRE_EQ(sys::setrlimit(RLIMIT_NOFILE, &few), 0);
                 // 255 descriptors need 12 + 1020 = 1032 bytes, so the area is large enough and
                 // only the descriptor limit can cut the list.
                 alignas(u32) static u8 area[2048];
                 char byte;
                 message received{&byte, 1, area, sizeof area};
                 CHECK_EQ(sys::recvmsg(other, &received.header, 0), 1);
                 cmsghdr header;
                 __builtin_memcpy(&header, area, sizeof header);
                 CHECK_RANGE(header.cmsg_len, sizeof header + 4, sizeof header + 4 * 7);
                 CHECK_EQ(received.header.control_len, header.cmsg_len);
                 CHECK_EQ(received.header.flags, MSG_CTRUNC);
                 // The reported length ends right after the last installed number, which must be
                 // 9, the highest one allowed.
                 int last;
                 __builtin_memcpy(&last, area + header.cmsg_len - 4, sizeof last);
                 CHECK_EQ(last, 9);
                 CHECK_EQ(sys::fcntl(last, F_GETFD), 0);
             }),
             0);

    // A message that runs past the area gives its files back.
    control_builder overrun;
    // The first list is sound and takes 20 bytes. The second claims 40 bytes where 16 remain, so
    // the send fails after two files were already taken, and those must be released.
    overrun.add(SCM_RIGHTS, copies.data(), 2).add(SCM_RIGHTS, copies.data(), 1, 40);
    CHECK_EQ(send_control(one, overrun), -EINVAL);
    // Eleven bytes are too few for a 12-byte header, so no control message is seen and the data
    // goes out alone.
    CHECK_EQ(send_control(one, overrun, 11), 1);
    CHECK_EQ(sys::recv(other, copies.data(), 1, 0), 1);
}

TEST_CASE(credentials_are_checked_and_delivered)
{
    nothing_left after;
    socket_pair pair;
    auto [one, other] = pair.ends;
    credentials own = {sys::getpid(), 0, 0};
    CHECK_EQ(send_control(one, control_builder{}.add(SCM_CREDENTIALS, &own, 1)), 1);
    // The true length is 12 + 12 = 24, and a header that declares 20 is refused.
    CHECK_EQ(send_control(one, control_builder{}.add(SCM_CREDENTIALS, &own, 1, 20)), -EINVAL);

    CHECK_EQ(in_child([&] {
                 REQUIRE_EQ(sys::setuid(ordinary_user), 0);
                 // Only the process id is foreign here, since setuid leaves the group at 0. The
                 // second attempt has the right process id but claims user 0.
                 credentials foreign = {1, ordinary_user, 0};
                 CHECK_EQ(send_control(one, control_builder{}.add(SCM_CREDENTIALS, &foreign, 1)),
                          -EPERM);
                 foreign = {sys::getpid(), 0, 0};
                 CHECK_EQ(send_control(one, control_builder{}.add(SCM_CREDENTIALS, &foreign, 1)),
                          -EPERM);
             }),
             0);

    // Without room, the receiver learns that control data was cut.
    CHECK_EQ(set_option(other, SO_PASSCRED, 1), 0);
    CHECK_EQ(option(other, SO_PASSCRED), 1);
    char byte;
    message bare{&byte, 1};
    CHECK_EQ(sys::recvmsg(other, &bare.header, 0), 1);
    CHECK_EQ(bare.header.flags, MSG_CTRUNC);

    // Credentials and a descriptor into 16 bytes: the credentials cut, no descriptor.
    CHECK_EQ(send_control(one, control_builder{}.add(SCM_RIGHTS, &one, 1)), 1);
    // 16 bytes take the 12-byte header and the first 4 bytes of the credentials, the process id.
    // Nothing is left for the descriptor, and the 8 bytes beyond are a guard.
    alignas(u32) u8 area[16 + 8];
    __builtin_memset(area, 0x5a, sizeof area);
    long before = counter("sockets: used ");
    message received{&byte, 1, area, 16};
    CHECK_EQ(sys::recvmsg(other, &received.header, 0), 1);
    cmsghdr header;
    __builtin_memcpy(&header, area, sizeof header);
    CHECK(header.cmsg_len == 16 && header.cmsg_type == SCM_CREDENTIALS);
    pid_t pid;
    __builtin_memcpy(&pid, area + sizeof header, sizeof pid);
    // The sender passed only a descriptor, so this process id was filled in for it.
    CHECK_EQ(pid, sys::getpid());
    CHECK(received.header.control_len == 16 && received.header.flags == MSG_CTRUNC);
    CHECK(area[16] == 0x5a && area[23] == 0x5a);
    CHECK_EQ(counter("sockets: used "), before);
}

TEST_CASE(the_owner_is_the_sockets)
{
    socket_pair pair;
    int end = pair.ends[0];
    CHECK_EQ(sys::fcntl(end, F_GETOWN), 0);
    CHECK_EQ(sys::fcntl(end, F_SETOWN, sys::getpid()), 0);
    CHECK_EQ(sys::fcntl(end, F_GETOWN), sys::getpid());
    // A negative owner stands for a process group.
    CHECK_EQ(sys::fcntl(end, F_SETOWN, -sys::getpgrp()), 0);
    CHECK_EQ(sys::fcntl(end, F_GETOWN), -sys::getpgrp());
    CHECK_EQ(in_child([&] {
                 REQUIRE_EQ(sys::setuid(ordinary_user), 0);
                 // The refused change must leave the former owner in place, which the next check
                 // reads back.
                 CHECK_EQ(sys::fcntl(end, F_SETOWN, 1), -EPERM);
                 CHECK_EQ(sys::fcntl(end, F_GETOWN), -sys::getpgrp());
                 CHECK_EQ(sys::fcntl(end, F_SETOWN, sys::getpid()), 0);
             }),
             0);
    // The child's last change shows in the parent, because both use the same socket.
    CHECK(sys::fcntl(end, F_GETOWN) != -sys::getpgrp());
    CHECK_EQ(sys::fcntl(end, F_GETSIG), 0);
}

namespace {

// Volatile, because the handler changes it behind the back of the code that reads it.
volatile int sigio_count;

} // namespace

TEST_CASE(asynchronous_readers_hear_of_data)
{
    socket_pair pair;
    auto [one, other] = pair.ends;
    handle_signal(SIGIO, [](int) { sigio_count = sigio_count + 1; });
    // The owner is set before O_ASYNC, so that the first signal already has somewhere to go.
    CHECK_EQ(sys::fcntl(other, F_SETOWN, sys::getpid()), 0);
    CHECK_EQ(sys::fcntl(other, F_SETFL, O_ASYNC), 0);
    CHECK_EQ(sys::send(one, "x", 1, 0), 1);
    // The signal goes to the sending process itself and is handled before send returns, so no wait
    // is needed. After O_ASYNC is cleared, the count must stay at 1.
    CHECK_EQ(sigio_count, 1);
    CHECK_EQ(sys::fcntl(other, F_SETFL, 0), 0);
    CHECK_EQ(sys::send(one, "x", 1, 0), 1);
    CHECK_EQ(sigio_count, 1);
}

TEST_CASE(nothing_leaks_when_memory_runs_out)
{
    nothing_left after;
    // Sends both ends through the pair itself, so the message in flight refers to the very socket
    // it is queued on. Any step may fail, and the pair is closed either way.
    auto pass_both_ends = [] {
        int ends[2];
        if (sys::socketpair(TEST_FAMILY, SOCK_DGRAM, 0, ends) < 0)
            return false;
        bool whole = send_control(ends[0], control_builder{}.add(SCM_RIGHTS, ends, 2)) == 1;
        alignas(u32) u8 area[64];
        char byte;
        message received{&byte, 1, area, sizeof area};
        // The receive is skipped when the send failed, since it would wait for a message that
        // never comes. A control length of 20 is the 12-byte header and both descriptors.
        whole = whole && sys::recvmsg(ends[1], &received.header, 0) == 1 &&
                received.header.control_len == 20;
        if (whole) {
            int passed[2];
            __builtin_memcpy(passed, area + sizeof(cmsghdr), sizeof passed);
            sys::close(passed[0]);
            sys::close(passed[1]);
        }
        sys::close(ends[0]);
        sys::close(ends[1]);
        return whole;
    };
    auto connect_and_accept = [] {
        descriptor listening{sys::socket(TEST_FAMILY, SOCK_DGRAM, 0)};
        descriptor caller{sys::socket(TEST_FAMILY, SOCK_DGRAM, 0)};
        if (listening < 0 || caller < 0 || sys::listen(listening, 1) < 0 ||
            sys::connect(caller, nullptr, 0) < 0)
            return false;
        // If the connection was lost to a failure, accept returns an error instead of sleeping.
        sys::fcntl(listening, F_SETFL, O_NONBLOCK);
        alignas(u32) char name[MAX_SOCKET_ADDRESS];
        int length = sizeof name;
        descriptor accepted{sys::accept(listening, name, &length)};
        return accepted >= 0;
    };
    // Both sequences are run against each of the two allocation functions, and the counts taken at
    // the top of the case are compared after all four runs.
    for (const char* function : {"kmalloc", "kmem_cache_alloc"}) {
        fail_each_call(function, pass_both_ends);
        fail_each_call(function, connect_and_accept);
    }
}
