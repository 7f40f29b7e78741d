// The socket multiplexer: every one of its seventeen calls does what the call of its own number
// does, and each takes from the caller's array only the words it has.
// @seconds 120

#include "abi/inet.h"
#include "abi/netdevice.h"
#include "abi/socket.h"
#include "support/harness.h"
#include "support/inet_accounting.h"

#include <algorithm>
#include <string.h>

namespace {

// Passes the socket calls through the single multiplexed system call, which takes a call number
// and an array of words. The first case uses the calls for real work, a TCP connection, a UDP
// datagram and a local pair, feeding the names and descriptors one call returns into the next. The
// second case measures how many words each call reads, by placing its arguments against the end of
// mapped memory.
constexpr size_t PAGE = 4096;
constexpr int AF_UNIX_FAMILY = 1;
constexpr int NO_FAMILY = 99;
constexpr int SHUT_WRITE = 1;
// All bits set, which is -1 as a descriptor and so is never open.
constexpr u32 NO_DESCRIPTOR = ~0U;

// Pads the arguments with zeros to six words and takes no more than six. The padding is readable,
// so a call that read too many words would go unnoticed here; the last case covers that.
long multiplexed(int call, std::initializer_list<u32> arguments)
{
    u32 words[6] = {};
    std::ranges::copy(arguments, words);
    return sys::socketcall(call, words);
}

// An int does not convert to u32 inside a braced list without a cast, so signed arguments pass
// through here.
u32 word(int value)
{
    return static_cast<u32>(value);
}

// Only the port is converted to network order here. Port 0 lets the system choose a free one when
// the socket is bound.
inet_socket_address loopback(u16 port)
{
    return {.family = AF_INET, .port = to_be16(port), .address = INADDR_LOOPBACK, .zero = {}};
}

// A socket made through the multiplexer, closed with the case.
struct muxed_socket : pinned {
    muxed_socket(int family, int type)
        : descriptor(
              static_cast<int>(multiplexed(socket_call::socket, {word(family), word(type), 0})))
    {
        REQUIRE(descriptor >= 0, "socket: %d", descriptor);
    }
    // Takes over the result of a call that has already made a socket, such as accept, and closes
    // it like one made here.
    explicit muxed_socket(long made) : descriptor(static_cast<int>(made))
    {
        REQUIRE(descriptor >= 0, "%d", descriptor);
    }
    ~muxed_socket() { sys::close(descriptor); }

    // Its name, through the multiplexer.
    inet_socket_address name(int call = socket_call::getsockname) const
    {
        inet_socket_address name = {};
        // Goes in as the room available and comes back as the size of the name, which must be the
        // full structure.
        int length = sizeof name;
        CHECK_EQ(multiplexed(call, {word(descriptor), address_of(&name), address_of(&length)}), 0);
        CHECK_EQ(length, static_cast<int>(sizeof name));
        return name;
    }

    int descriptor;
};

} // namespace

TEST_CASE(every_call_goes_through_the_multiplexer)
{
    inet_nothing_left check;
    // The connections below run over the loopback device, which has to be up before the first of
    // them.
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);

    muxed_socket listener(AF_INET, SOCK_STREAM), client(AF_INET, SOCK_STREAM);
    inet_socket_address any_port = loopback(0);
    REQUIRE_EQ(multiplexed(socket_call::bind,
                           {word(listener.descriptor), address_of(&any_port), sizeof any_port}),
               0);
    // The bind asked for port 0, so the port really given has to be read back before a client can
    // connect to it.
    inet_socket_address listening = listener.name();
    CHECK(listening.port != be16{});
    // The listening queue completes the connection by itself, so one process can connect first and
    // accept afterwards without blocking.
    REQUIRE_EQ(multiplexed(socket_call::listen, {word(listener.descriptor), 1}), 0);
    REQUIRE_EQ(multiplexed(socket_call::connect,
                           {word(client.descriptor), address_of(&listening), sizeof listening}),
               0);
    inet_socket_address from = {};
    int from_length = sizeof from;
    muxed_socket served(
        multiplexed(socket_call::accept,
                    {word(listener.descriptor), address_of(&from), address_of(&from_length)}));
    // Compares two views of one connection: the address accept reported and the client's own name.
    // The next line checks the other direction.
    CHECK_EQ(from.port.host(), client.name().port.host(), "accepted from the client");
    CHECK_EQ(client.name(socket_call::getpeername).port.host(), listening.port.host());

    char text[16] = {};
    CHECK_EQ(multiplexed(socket_call::send, {word(client.descriptor), address_of("abc"), 3, 0}), 3);
    CHECK_EQ(multiplexed(socket_call::recv, {word(served.descriptor), address_of(text), 16, 0}), 3);
    CHECK_EQ(std::string_view(text, 3), "abc");

    int on = 1, value = 0, length = sizeof value;
    CHECK_EQ(multiplexed(socket_call::setsockopt, {word(served.descriptor), word(SOL_SOCKET),
                                                   word(SO_KEEPALIVE), address_of(&on), sizeof on}),
             0);
    // The value started at 0, so the 1 read back comes from the option just set.
    CHECK_EQ(multiplexed(socket_call::getsockopt,
                         {word(served.descriptor), word(SOL_SOCKET), word(SO_KEEPALIVE),
                          address_of(&value), address_of(&length)}),
             0);
    CHECK(value == 1 && length == static_cast<int>(sizeof value), "%d, %d bytes", value, length);

    iovec piece = {.base = address_of("message"), .len = 7};
    msghdr header = {};
    header.iov = address_of(&piece);
    header.iov_count = 1;
    CHECK_EQ(multiplexed(socket_call::sendmsg, {word(served.descriptor), address_of(&header), 0}),
             7);
    // The header still points at this piece, so changing the piece alone turns the same header
    // from sending into receiving.
    piece = {.base = address_of(text), .len = sizeof text};
    CHECK_EQ(multiplexed(socket_call::recvmsg, {word(client.descriptor), address_of(&header), 0}),
             7);
    CHECK_EQ(std::string_view(text, 7), "message");

    // Once the client has shut its side, the server reads the end.
    CHECK_EQ(multiplexed(socket_call::shutdown, {word(client.descriptor), SHUT_WRITE}), 0);
    CHECK_EQ(multiplexed(socket_call::recv, {word(served.descriptor), address_of(text), 16, 0}), 0);

    muxed_socket sender(AF_INET, SOCK_DGRAM), receiver(AF_INET, SOCK_DGRAM);
    REQUIRE_EQ(multiplexed(socket_call::bind,
                           {word(receiver.descriptor), address_of(&any_port), sizeof any_port}),
               0);
    inet_socket_address to = receiver.name();
    CHECK_EQ(multiplexed(socket_call::sendto, {word(sender.descriptor), address_of("dgram"), 5, 0,
                                               address_of(&to), sizeof to}),
             5);
    // The accept above wrote its result into this length, so it is set again to the room
    // available.
    from_length = sizeof from;
    CHECK_EQ(multiplexed(socket_call::recvfrom, {word(receiver.descriptor), address_of(text), 16, 0,
                                                 address_of(&from), address_of(&from_length)}),
             5);
    CHECK_EQ(std::string_view(text, 5), "dgram");
    // The sender was never bound by hand. It got its port when it sent, which is why its name is
    // read only now.
    CHECK_EQ(from.port.host(), sender.name().port.host());

    int pair[2] = {-1, -1};
    REQUIRE_EQ(multiplexed(socket_call::socketpair,
                           {word(AF_UNIX_FAMILY), word(SOCK_STREAM), 0, address_of(pair)}),
               0);
    // Data written to one end and read from the other shows that the two descriptors are
    // connected, not merely valid.
    CHECK_EQ(sys::write(pair[0], "pair", 4), 4);
    CHECK_EQ(sys::read(pair[1], text, sizeof text), 4);
    sys::close(pair[0]);
    sys::close(pair[1]);
}

// Each call's words end at the edge of the mapped memory: they are all it reads, and one word
// fewer there is a fault. Arguments that each call refuses show that it ran.
TEST_CASE(each_call_reads_its_own_words_and_no_more)
{
    // One row for each call: its number, how many words it takes, and the error it gives for the
    // useless arguments below. That error shows that all the words were read and the call itself
    // was reached.
    struct {
        int call;
        size_t words;
        long refusal;
    } const calls[] = {
        {socket_call::socket, 3, -EINVAL},     {socket_call::bind, 3, -EBADF},
        {socket_call::connect, 3, -EBADF},     {socket_call::listen, 2, -EBADF},
        {socket_call::accept, 3, -EBADF},      {socket_call::getsockname, 3, -EBADF},
        {socket_call::getpeername, 3, -EBADF}, {socket_call::socketpair, 4, -EINVAL},
        {socket_call::send, 4, -EBADF},        {socket_call::recv, 4, -EBADF},
        {socket_call::sendto, 6, -EBADF},      {socket_call::recvfrom, 6, -EBADF},
        {socket_call::shutdown, 2, -EBADF},    {socket_call::setsockopt, 5, -EBADF},
        {socket_call::getsockopt, 5, -EBADF},  {socket_call::sendmsg, 3, -EBADF},
        {socket_call::recvmsg, 3, -EBADF},
    };
    char* pages = map_anonymous(2 * PAGE);
    // Mapping two pages and removing the second leaves a hole right behind the first, so that
    // reading one word past the edge faults.
    REQUIRE_EQ(sys::munmap(pages + PAGE, PAGE), 0);
    auto* edge = reinterpret_cast<u32*>(pages + PAGE);
    msghdr empty = {}; // the message calls read their header before the descriptor
    for (const auto& each : calls) {
        u32 values[6] = {};
        // These two calls make sockets and take a family first, so they get an unknown family; the
        // others get a descriptor that is not open.
        bool makes = each.call == socket_call::socket || each.call == socket_call::socketpair;
        values[0] = makes ? word(NO_FAMILY) : NO_DESCRIPTOR;
        if (each.call == socket_call::sendmsg || each.call == socket_call::recvmsg)
            values[1] = address_of(&empty);
        // The last word ends exactly at the edge. For listen, with two words, the array starts 8
        // bytes before it, and a third word read would give -EFAULT instead of -EBADF.
        u32* words = edge - each.words;
        std::copy(values, values + each.words, words);
        CHECK_EQ(sys::socketcall(each.call, words), each.refusal, "call %d", each.call);
        // Moves the arguments up by one word, so that all but the last are readable and the last
        // lies in the hole. For listen the descriptor is then the final mapped word and the
        // backlog is out of reach.
        std::copy(values, values + each.words - 1, words + 1);
        CHECK_EQ(sys::socketcall(each.call, words + 1), -EFAULT, "call %d", each.call);
    }
    // The second page is already gone, so only the first is left to unmap.
    sys::munmap(pages, PAGE);
}
