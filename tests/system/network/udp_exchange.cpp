// UDP datagrams, ICMP echo and errors over the loopback interface, through the system calls.

#include "abi/inet.h"
#include "abi/netdevice.h"
#include "abi/poll.h"
#include "support/harness.h"

#include <string.h>

namespace {

constexpr int IP_RECVERR = 11;
constexpr unsigned MSG_ERRQUEUE = 0x2000;
constexpr int IP_RECVERR_MESSAGE = 11;
constexpr unsigned SIOCGIFFLAGS = 0x8913;
constexpr unsigned SIOCSIFFLAGS = 0x8914;
constexpr unsigned SIOCSIFADDR = 0x8916;
constexpr u16 CLOSED_PORT = 9;
constexpr size_t SMALL = 100;
constexpr size_t LARGE = 10000; // more than lo's MTU: fragments
constexpr u8 ICMP_ECHO_REQUEST = 8;
constexpr u8 ICMP_ECHO_REPLY = 0;
constexpr u8 ICMP_DEST_UNREACHABLE = 3;
constexpr u8 ICMP_PORT_UNREACHABLE = 3;
constexpr size_t IP_HEADER = 20;
constexpr size_t ICMP_HEADER = 8;

inet_socket_address loopback(u16 port)
{
    return {.family = AF_INET, .port = to_be16(port), .address = INADDR_LOOPBACK, .zero = {}};
}

struct udp_socket : pinned {
    explicit udp_socket(int type = SOCK_DGRAM, int protocol = 0)
        : descriptor(static_cast<int>(sys::socket(AF_INET, type, protocol)))
    {
        REQUIRE(descriptor >= 0, "socket: %d", descriptor);
    }
    ~udp_socket() { sys::close(descriptor); }

    u16 bind_any() const
    {
        inet_socket_address name = loopback(0);
        REQUIRE_EQ(sys::bind(descriptor, &name, sizeof name), 0);
        int length = sizeof name;
        REQUIRE_EQ(sys::getsockname(descriptor, &name, &length), 0);
        return name.port.host();
    }

    long send_to(u16 port, const void* data, size_t size) const
    {
        inet_socket_address to = loopback(port);
        return sys::sendto(descriptor, data, size, 0, &to, sizeof to);
    }

    int descriptor;
};

void bring_up_loopback(int descriptor)
{
    ifreq request = {};
    strcpy(request.name, "lo");
    inet_socket_address own = {
        .family = AF_INET, .port = {}, .address = INADDR_LOOPBACK, .zero = {}};
    memcpy(&request.address, &own, sizeof own);
    REQUIRE_EQ(sys::ioctl(descriptor, SIOCSIFADDR, &request), 0);
    REQUIRE_EQ(sys::ioctl(descriptor, SIOCGIFFLAGS, &request), 0);
    request.flags |= IFF_UP;
    REQUIRE_EQ(sys::ioctl(descriptor, SIOCSIFFLAGS, &request), 0);
}

u16 ones_complement_sum(const u8* data, size_t length)
{
    u32 sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += data[i] << 8 | data[i + 1];
    if (length % 2)
        sum += data[length - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u16>(sum);
}

} // namespace

TEST_CASE(a_datagram_goes_from_one_socket_to_another)
{
    udp_socket reader, writer;
    bring_up_loopback(reader.descriptor);
    u16 port = reader.bind_any();

    char sent[SMALL];
    for (size_t i = 0; i < sizeof sent; ++i)
        sent[i] = static_cast<char>(i * 7);
    REQUIRE_EQ(writer.send_to(port, sent, sizeof sent), static_cast<long>(sizeof sent));

    poll_record wanted = {};
    wanted.descriptor = reader.descriptor;
    wanted.events = POLLIN | POLLRDNORM;
    CHECK_EQ(sys::poll(&wanted, 1, 1000), 1);
    CHECK_EQ(wanted.returned_events & (POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);

    char peeked[SMALL] = {}, taken[SMALL] = {};
    CHECK_EQ(sys::recv(reader.descriptor, peeked, sizeof peeked, MSG_PEEK),
             static_cast<long>(SMALL));
    inet_socket_address from = {};
    int from_length = sizeof from;
    CHECK_EQ(sys::recvfrom(reader.descriptor, taken, sizeof taken, 0, &from, &from_length),
             static_cast<long>(SMALL));
    CHECK(memcmp(peeked, sent, SMALL) == 0);
    CHECK(memcmp(taken, sent, SMALL) == 0);
    CHECK_EQ(from.address.host(), INADDR_LOOPBACK.host());
    inet_socket_address writer_name = {};
    int name_length = sizeof writer_name;
    REQUIRE_EQ(sys::getsockname(writer.descriptor, &writer_name, &name_length), 0);
    CHECK_EQ(from.port.host(), writer_name.port.host());
}

TEST_CASE(a_short_read_is_marked_and_a_large_datagram_arrives_whole)
{
    udp_socket reader, writer;
    bring_up_loopback(reader.descriptor);
    u16 port = reader.bind_any();

    static char sent[LARGE], received[LARGE];
    for (size_t i = 0; i < LARGE; ++i)
        sent[i] = static_cast<char>(i ^ (i >> 8));
    REQUIRE_EQ(writer.send_to(port, sent, LARGE), static_cast<long>(LARGE));
    CHECK_EQ(sys::recv(reader.descriptor, received, LARGE, 0), static_cast<long>(LARGE));
    CHECK(memcmp(sent, received, LARGE) == 0);

    REQUIRE_EQ(writer.send_to(port, sent, SMALL), static_cast<long>(SMALL));
    iovec piece = {.base = address_of(received), .len = 10};
    msghdr header = {};
    header.iov = address_of(&piece);
    header.iov_count = 1;
    CHECK_EQ(sys::recvmsg(reader.descriptor, &header, 0), 10);
    CHECK_EQ(header.flags & MSG_TRUNC, MSG_TRUNC);
    CHECK_EQ(sys::recv(reader.descriptor, received, 1, MSG_DONTWAIT), -EAGAIN);
}

TEST_CASE(a_closed_port_refuses_the_next_call_and_queues_an_error)
{
    udp_socket sender;
    bring_up_loopback(sender.descriptor);
    inet_socket_address closed = loopback(CLOSED_PORT);
    REQUIRE_EQ(sys::connect(sender.descriptor, &closed, sizeof closed), 0);
    CHECK_EQ(sys::send(sender.descriptor, "x", 1, 0), 1);
    CHECK_EQ(sys::send(sender.descriptor, "x", 1, 0), -ECONNREFUSED);

    int on = 1;
    REQUIRE_EQ(sys::setsockopt(sender.descriptor, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    CHECK_EQ(sys::send(sender.descriptor, "yz", 2, 0), 2);

    char data[16] = {};
    alignas(u32) u8 control[64] = {};
    iovec piece = {.base = address_of(data), .len = sizeof data};
    msghdr header = {};
    header.iov = address_of(&piece);
    header.iov_count = 1;
    header.control = address_of(control);
    header.control_len = sizeof control;
    CHECK_EQ(sys::recvmsg(sender.descriptor, &header, MSG_ERRQUEUE), 2);
    CHECK_EQ(header.flags & MSG_ERRQUEUE, MSG_ERRQUEUE);
    cmsghdr message;
    memcpy(&message, control, sizeof message);
    CHECK_EQ(message.cmsg_level, IPPROTO_IP);
    CHECK_EQ(message.cmsg_type, IP_RECVERR_MESSAGE);
    extended_error report;
    memcpy(&report, control + sizeof message, sizeof report);
    CHECK_EQ(report.error, static_cast<u32>(ECONNREFUSED));
    CHECK_EQ(report.origin, error_origin::icmp);
    CHECK_EQ(report.icmp_type, ICMP_DEST_UNREACHABLE);
    CHECK_EQ(report.icmp_code, ICMP_PORT_UNREACHABLE);
    CHECK_EQ(data[0], 'y');
    CHECK_EQ(sys::recvmsg(sender.descriptor, &header, MSG_ERRQUEUE), -EAGAIN);
}

TEST_CASE(an_echo_request_on_a_raw_socket_is_answered)
{
    udp_socket ping(SOCK_RAW, IPPROTO_ICMP);
    bring_up_loopback(ping.descriptor);
    u8 request[ICMP_HEADER + 8] = {
        ICMP_ECHO_REQUEST, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g', 'd', 'a', 't', 'a'};
    u16 checksum = static_cast<u16>(~ones_complement_sum(request, sizeof request));
    request[2] = static_cast<u8>(checksum >> 8);
    request[3] = static_cast<u8>(checksum);
    inet_socket_address to = loopback(0);
    REQUIRE_EQ(sys::sendto(ping.descriptor, request, sizeof request, 0, &to, sizeof to),
               static_cast<long>(sizeof request));

    // The socket sees its own request first, then the reply.
    u8 seen[IP_HEADER + sizeof request] = {};
    bool answered = false;
    for (int message = 0; message < 2 && !answered; ++message) {
        long got = sys::recv(ping.descriptor, seen, sizeof seen, MSG_DONTWAIT);
        REQUIRE_EQ(got, static_cast<long>(sizeof seen));
        answered = seen[IP_HEADER] == ICMP_ECHO_REPLY;
    }
    REQUIRE(answered);
    CHECK_EQ(seen[8], 255, "the reply's time to live");
    CHECK_EQ(ones_complement_sum(seen + IP_HEADER, sizeof request), 0xffff);
    CHECK(memcmp(seen + IP_HEADER + 4, request + 4, sizeof request - 4) == 0);
}
