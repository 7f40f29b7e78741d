// UDP datagrams, ICMP echo and errors over the loopback interface, through the system calls.
// @seconds 300
// @module udp_device_sum

#include "abi/inet.h"
#include "abi/netdevice.h"
#include "abi/poll.h"
#include "runtime/text.h"
#include "support/harness.h"
#include "support/inet_accounting.h"
#include "support/net_reports.h"

#include <algorithm>
#include <string.h>
#include <string>

namespace {

// Drives a kernel's IPv4 code over lo through plain system calls, and judges it by return values,
// received bytes, error queues and the figures in /proc. Each case first sets up an accounting
// object and then its sockets, so the sockets are closed before that object is destroyed. It then
// brings lo up through one of the sockets, because the cases don't rely on another one having done
// so. Many reads use MSG_DONTWAIT straight after a send: they count on lo having delivered the
// datagram, and any answer to it, by the time the send returns. System calls give a negative errno
// as their result, so refusals are compared directly with values such as -EAGAIN.
constexpr int IP_RECVERR = 11;
constexpr unsigned MSG_ERRQUEUE = 0x2000;
constexpr int IP_RECVERR_MESSAGE = 11;
constexpr int IP_RECVTTL = 12;
constexpr int IP_TTL_MESSAGE = 2;
constexpr int ICMP_SENDER_TTL = 255;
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
constexpr size_t ETHERNET_HEADER = 14;
constexpr size_t UDP_HEADER = 8;
constexpr const char* ROUTE_FLUSH = "/proc/sys/net/ipv4/route/flush";
constexpr size_t ICMP_HEADER = 8;
constexpr int SOL_RAW = 255;
constexpr int ICMP_FILTER = 1;
constexpr int IP_OPTIONS = 4;
constexpr int IP_RECVOPTS = 6;
constexpr int UNUSED_PROTOCOL = 99;
constexpr u8 ICMP_PROTOCOL_UNREACHABLE = 2;
constexpr u8 IP_VERSION_4_LENGTH_5 = 0x45;

// The port is taken in host order and converted here, so callers pass plain numbers. Port 0 serves
// two ends: a bind with it lets the kernel choose, and the raw-socket cases use it because their
// protocols have no port to give.
inet_socket_address loopback(u16 port)
{
    return {.family = AF_INET, .port = to_be16(port), .address = INADDR_LOOPBACK, .zero = {}};
}

// Owns one IPv4 socket from construction to destruction. Despite the name it also serves raw
// sockets, when a type and a protocol are given.
struct udp_socket : pinned {
    explicit udp_socket(int type = SOCK_DGRAM, int protocol = 0)
        : descriptor(static_cast<int>(sys::socket(AF_INET, type, protocol)))
    {
        REQUIRE(descriptor >= 0, "socket: %d", descriptor);
    }
    ~udp_socket() { sys::close(descriptor); }

    // Binding to port 0 makes the kernel pick a free port, which getsockname then reads back into
    // the same structure. The result is in host order, ready for send_to or loopback, which
    // convert it again.
    u16 bind_any() const
    {
        inet_socket_address name = loopback(0);
        REQUIRE_EQ(sys::bind(descriptor, &name, sizeof name), 0);
        int length = sizeof name;
        REQUIRE_EQ(sys::getsockname(descriptor, &name, &length), 0);
        return name.port.host();
    }

    // The result is handed back unchecked, as several cases expect a negative errno here rather
    // than the byte count.
    long send_to(u16 port, const void* data, size_t size) const
    {
        inet_socket_address to = loopback(port);
        return sys::sendto(descriptor, data, size, 0, &to, sizeof to);
    }

    int descriptor;
};

// Any IPv4 socket will do as the handle for these requests. The flags are read before they are
// written, so that only IFF_UP is added and the others stay. Address and flags share storage in an
// ifreq, which is why the address must be set before the flags are fetched into the same request.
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

// Adds the data as big-endian 16-bit words and folds the carries back in. A sender stores the
// complement of this sum, computed with the checksum field at zero; a receiver that sums the same
// bytes with the checksum in place gets 0xffff, which is what the cases look for. The 32-bit total
// has room for 65537 words of 0xffff, far more than an IP datagram holds.
u16 ones_complement_sum(const u8* data, size_t length)
{
    u32 sum = 0;
    // Written as i + 1 < length so that a length of 0 does not wrap around, and an odd last byte
    // is left for the step below.
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += data[i] << 8 | data[i + 1];
    // An odd last byte counts as the high half of a word whose low half is zero: a final 0x41 adds
    // 0x4100.
    if (length % 2)
        sum += data[length - 1] << 8;
    // One fold may carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, and then 0 +
    // 1 = 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u16>(sum);
}

// A read of a socket's error queue, with room for the offending data and the control messages.
struct error_queue_read : pinned {
    // Returns the number of bytes of offending data, or a negative errno; an empty queue gives
    // -EAGAIN without waiting. The header is rebuilt on each call because recvmsg overwrites the
    // control length and the flags with what it delivered. The data and control buffers are not
    // cleared, so bytes of an earlier read may remain behind a shorter one.
    long from(int descriptor)
    {
        header = {};
        header.iov = address_of(&piece);
        header.iov_count = 1;
        header.control = address_of(control);
        header.control_len = sizeof control;
        return sys::recvmsg(descriptor, &header, MSG_ERRQUEUE);
    }

    char data[16] = {};
    alignas(u32) u8 control[64] = {};
    // Points into this very object, so the object has to stay where it was built.
    iovec piece = {.base = address_of(data), .len = sizeof data};
    msghdr header = {};
};

} // namespace

TEST_CASE(a_datagram_goes_from_one_socket_to_another)
{
    inet_nothing_left check;
    udp_socket reader, writer;
    bring_up_loopback(reader.descriptor);
    u16 port = reader.bind_any();
    // Empties the route cache before any traffic, so that the check for a single cached route
    // further down sees only what this case caused.
    REQUIRE_EQ(write_file(ROUTE_FLUSH, "0\n"), 0);
    // Byte and packet columns alternate, and the loop below relies on it: even places must grow by
    // the frame's size, odd ones by one packet.
    int columns[] = {device_column::received_bytes, device_column::received_packets,
                     device_column::sent_bytes, device_column::sent_packets};
    long before[std::size(columns)];
    for (size_t i = 0; i < std::size(columns); ++i)
        before[i] = device_figure("lo", columns[i]);

    char sent[SMALL];
    // As 7 is odd, the 100 values are all different modulo 256, so a shifted or swapped byte shows
    // in the comparison.
    for (size_t i = 0; i < sizeof sent; ++i)
        sent[i] = static_cast<char>(i * 7);
    REQUIRE_EQ(writer.send_to(port, sent, sizeof sent), static_cast<long>(sizeof sent));

    // One frame each way, of the data behind an Ethernet, IP and UDP header.
    constexpr long FRAME = SMALL + ETHERNET_HEADER + IP_HEADER + UDP_HEADER;
    // The frame counts 100 + 14 + 20 + 8 = 142 bytes. Sent and received figures grow alike,
    // because lo hands back what it is given.
    for (size_t i = 0; i < std::size(columns); ++i)
        CHECK_EQ(device_figure("lo", columns[i]) - before[i], i % 2 ? 1 : FRAME, "column %d",
                 columns[i]);
    std::string_view snmp = file_text("/proc/net/snmp");
    CHECK_CONTAINS(snmp, "\nIp: 2 64 ", "not forwarding, and the default TTL");
    // However it is read, the report of the UDP socks is the same text.
    std::string whole{file_text("/proc/net/udp")};
    // No size may exceed the 128-byte buffer. Reading one byte at a time makes the report resume
    // at each offset, in the middle of lines as well. The datagram stays queued meanwhile, so the
    // socket's line has no reason to change between the reads.
    for (size_t piece : {1, 100, 128}) {
        descriptor report{sys::open("/proc/net/udp", O_RDONLY)};
        std::string text;
        char buffer[128];
        for (long got; (got = sys::read(report, buffer, piece)) > 0;)
            text.append(buffer, static_cast<size_t>(got));
        CHECK_EQ(text, whole, "read %u at a time", piece);
    }

    poll_record wanted = {};
    wanted.descriptor = reader.descriptor;
    wanted.events = POLLIN | POLLRDNORM;
    CHECK_EQ(sys::poll(&wanted, 1, 1000), 1);
    CHECK_EQ(wanted.returned_events & (POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);

    char peeked[SMALL] = {}, taken[SMALL] = {};
    // MSG_PEEK leaves the datagram in the queue, so the recvfrom below must deliver the same 100
    // bytes once more.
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
    // The writer was never bound: its first send gave it a port, so the name can be asked for only
    // now.
    REQUIRE_EQ(sys::getsockname(writer.descriptor, &writer_name, &name_length), 0);
    CHECK_EQ(from.port.host(), writer_name.port.host());

    // Once read, the one route that the datagram took there and back is free, its link header
    // cached.
    std::string cache{file_text("/proc/net/rt_cache")};
    std::string_view routes = cache;
    // Drops the heading, takes one line, and expects nothing behind it.
    take_until(routes, '\n');
    std::string_view route = take_until(routes, '\n');
    CHECK(routes.empty(), "one route: %s", cache.c_str());
    const struct {
        const char* name;
        int column;
        std::string_view value;
    } fields[] = {{"Iface", 0, "lo"},       {"Destination", 1, "0100007F"},
                  {"Flags", 3, "80000000"}, {"RefCnt", 4, "0"},
                  {"MTU", 8, "3924"},       {"IRTT", 10, "300"},
                  {"HHRef", 12, "2"},       {"HHUptod", 13, "1"}};
    for (const auto& field : fields)
        CHECK_EQ(word_at(route, field.column), field.value, "%s", field.name);
    REQUIRE_EQ(write_file(ROUTE_FLUSH, "0\n"), 0);
    std::string emptied{file_text("/proc/net/rt_cache")};
    CHECK_EQ(std::count(emptied.begin(), emptied.end(), '\n'), 1, "the header alone");
}

TEST_CASE(a_short_read_is_marked_and_a_large_datagram_arrives_whole)
{
    inet_nothing_left check;
    udp_socket reader, writer;
    bring_up_loopback(reader.descriptor);
    u16 port = reader.bind_any();

    // Static, to keep 20000 bytes off the stack.
    static char sent[LARGE], received[LARGE];
    // Mixing in the high byte makes neighbouring blocks of 256 bytes differ, so a fragment put in
    // the wrong place would be noticed. With an MTU of 3924 a fragment carries up to 3904 bytes,
    // and the 10008 bytes of header and data travel as 3904 + 3904 + 2200.
    for (size_t i = 0; i < LARGE; ++i)
        sent[i] = static_cast<char>(i ^ (i >> 8));
    REQUIRE_EQ(writer.send_to(port, sent, LARGE), static_cast<long>(LARGE));
    CHECK_EQ(sys::recv(reader.descriptor, received, LARGE, 0), static_cast<long>(LARGE));
    CHECK(memcmp(sent, received, LARGE) == 0);

    // Only 10 of the 100 bytes fit the piece. The call returns 10 with MSG_TRUNC set, and the
    // other 90 are dropped rather than kept for the next read, which therefore finds the queue
    // empty.
    REQUIRE_EQ(writer.send_to(port, sent, SMALL), static_cast<long>(SMALL));
    iovec piece = {.base = address_of(received), .len = 10};
    msghdr header = {};
    header.iov = address_of(&piece);
    header.iov_count = 1;
    CHECK_EQ(sys::recvmsg(reader.descriptor, &header, 0), 10);
    CHECK_EQ(header.flags & MSG_TRUNC, MSG_TRUNC);
    CHECK_EQ(sys::recv(reader.descriptor, received, 1, MSG_DONTWAIT), -EAGAIN);
}

// Data on words that runs into a page that is not there: the send fails, and sends nothing.
TEST_CASE(a_datagram_that_runs_off_the_mapped_memory_is_refused)
{
    inet_nothing_left check;
    udp_socket reader, writer;
    bring_up_loopback(reader.descriptor);
    u16 port = reader.bind_any();
    // Two pages are mapped and the second is taken away again, so edge is the first address that
    // can't be read.
    char* edge = map_anonymous(8 * KB) + 4 * KB;
    sys::munmap(edge, 4 * KB);
    // The data starts 100 or 4 bytes before the edge and claims 100 more than are there, so the
    // copy fails after some bytes have already been taken. One read after both attempts is enough
    // to show that neither left a partial datagram behind.
    for (size_t mapped : {SMALL, size_t{4}}) {
        memset(edge - mapped, 'x', mapped);
        CHECK_EQ(writer.send_to(port, edge - mapped, mapped + SMALL), -EFAULT, "%u", mapped);
    }
    char received[SMALL];
    CHECK_EQ(sys::recv(reader.descriptor, received, sizeof received, MSG_DONTWAIT), -EAGAIN);
}

TEST_CASE(a_closed_port_refuses_the_next_call_and_queues_an_error)
{
    inet_nothing_left check;
    udp_socket sender;
    bring_up_loopback(sender.descriptor);
    inet_socket_address closed = loopback(CLOSED_PORT);
    // Connecting ties the ICMP answer to this socket and lets plain send be used.
    REQUIRE_EQ(sys::connect(sender.descriptor, &closed, sizeof closed), 0);
    long no_ports = snmp_figure("Udp", "NoPorts");
    // The first send succeeds because the datagram did leave; the refusal comes back as an ICMP
    // error and waits on the socket. The second send reports that error instead of sending.
    CHECK_EQ(sys::send(sender.descriptor, "x", 1, 0), 1);
    CHECK_EQ(snmp_figure("Udp", "NoPorts") - no_ports, 1);
    CHECK_EQ(sys::send(sender.descriptor, "x", 1, 0), -ECONNREFUSED);

    int on = 1;
    // The send below succeeds again, which shows that reporting the refusal once also cleared it.
    // From here on errors are queued with their details as well.
    REQUIRE_EQ(sys::setsockopt(sender.descriptor, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    CHECK_EQ(sys::send(sender.descriptor, "yz", 2, 0), 2);

    error_queue_read error;
    // The 2 bytes returned are the payload of the refused datagram, "yz", not a message from the
    // peer.
    CHECK_EQ(error.from(sender.descriptor), 2);
    CHECK_EQ(error.header.flags & MSG_ERRQUEUE, MSG_ERRQUEUE);
    const u8* control = error.control;
    cmsghdr message;
    // The buffer holds a control header directly followed by its contents. Both are copied out
    // into proper objects instead of being read in place through a cast pointer.
    memcpy(&message, control, sizeof message);
    CHECK_EQ(message.cmsg_level, IPPROTO_IP);
    CHECK_EQ(message.cmsg_type, IP_RECVERR_MESSAGE);
    extended_error report;
    memcpy(&report, control + sizeof message, sizeof report);
    CHECK_EQ(report.error, static_cast<u32>(ECONNREFUSED));
    CHECK_EQ(report.origin, error_origin::icmp);
    CHECK_EQ(report.icmp_type, ICMP_DEST_UNREACHABLE);
    CHECK_EQ(report.icmp_code, ICMP_PORT_UNREACHABLE);
    CHECK_EQ(error.data[0], 'y');
    CHECK_EQ(error.from(sender.descriptor), -EAGAIN);

    // An error that ICMP reported carries the messages the socket asked for, before its own.
    REQUIRE_EQ(sys::setsockopt(sender.descriptor, IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
    // This send would have failed had the refusal of "yz" still been pending: reading the error
    // queue took it away.
    CHECK_EQ(sys::send(sender.descriptor, "w", 1, 0), 1);
    CHECK_EQ(error.from(sender.descriptor), 1);
    memcpy(&message, control, sizeof message);
    CHECK_EQ(message.cmsg_level, IPPROTO_IP);
    CHECK_EQ(message.cmsg_type, IP_TTL_MESSAGE);
    int ttl = 0;
    // The value describes the ICMP message that brought the error, not the refused datagram, whose
    // default would be 64. The layout is a 12-byte header, the 4-byte TTL, and then the header of
    // the error message at offset 16.
    memcpy(&ttl, control + sizeof message, sizeof ttl);
    CHECK_EQ(ttl, ICMP_SENDER_TTL);
    memcpy(&message, control + sizeof message + sizeof ttl, sizeof message);
    CHECK_EQ(message.cmsg_type, IP_RECVERR_MESSAGE);
}

TEST_CASE(an_echo_request_on_a_raw_socket_is_answered)
{
    inet_nothing_left check;
    udp_socket ping(SOCK_RAW, IPPROTO_ICMP);
    bring_up_loopback(ping.descriptor);
    u8 request[ICMP_HEADER + 8] = {
        ICMP_ECHO_REQUEST, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g', 'd', 'a', 't', 'a'};
    // The checksum field is still zero here, as the sum requires. The identifier 0x1234 and the
    // sequence number 1 are there to be recognised in the reply.
    u16 checksum = static_cast<u16>(~ones_complement_sum(request, sizeof request));
    request[2] = static_cast<u8>(checksum >> 8);
    request[3] = static_cast<u8>(checksum);
    inet_socket_address to = loopback(0);
    REQUIRE_EQ(sys::sendto(ping.descriptor, request, sizeof request, 0, &to, sizeof to),
               static_cast<long>(sizeof request));

    // The socket sees its own request first, then the reply.
    u8 seen[IP_HEADER + sizeof request] = {};
    bool answered = false;
    // Request and reply have the same length, 20 + 16 bytes, so the type byte behind the IP header
    // tells them apart. Two rounds are the limit, and an empty queue fails the case at once
    // instead of hanging it.
    for (int message = 0; message < 2 && !answered; ++message) {
        long got = sys::recv(ping.descriptor, seen, sizeof seen, MSG_DONTWAIT);
        REQUIRE_EQ(got, static_cast<long>(sizeof seen));
        answered = seen[IP_HEADER] == ICMP_ECHO_REPLY;
    }
    REQUIRE(answered);
    CHECK_EQ(seen[8], 255, "the reply's time to live");
    CHECK_EQ(ones_complement_sum(seen + IP_HEADER, sizeof request), 0xffff);
    // The first four bytes are left out: type and checksum differ between request and reply, while
    // identifier, sequence number and data must come back unchanged.
    CHECK(memcmp(seen + IP_HEADER + 4, request + 4, sizeof request - 4) == 0);
}

namespace {

// An echo request of `size` bytes in all, with its checksum.
void make_echo_request(u8* request, size_t size)
{
    // The size must be at least ICMP_HEADER, because the fixed fields are written without a check.
    // Clearing the buffer also leaves the checksum field at zero for the sum taken below.
    memset(request, 0, size);
    request[0] = ICMP_ECHO_REQUEST;
    request[4] = 0x12;
    for (size_t i = ICMP_HEADER; i < size; ++i)
        request[i] = static_cast<u8>(i);
    u16 checksum = static_cast<u16>(~ones_complement_sum(request, size));
    request[2] = static_cast<u8>(checksum >> 8);
    request[3] = static_cast<u8>(checksum);
}

// The ICMP types that wait on a raw socket, in order, up to `most`.
size_t icmp_types_waiting(int descriptor, u8* types, size_t most)
{
    // Reading removes the messages, so a second call reports only what came later. It stops at the
    // first failed read or when the array is full, and leaves the rest queued. The type is found
    // at a fixed offset, which presumes an IP header without options.
    size_t count = 0;
    u8 seen[256];
    while (count < most && sys::recv(descriptor, seen, sizeof seen, MSG_DONTWAIT) > 0)
        types[count++] = seen[IP_HEADER];
    return count;
}

} // namespace

TEST_CASE(raw_sockets_filter_icmp_types_each_for_itself)
{
    inet_nothing_left check;
    udp_socket filtering(SOCK_RAW, IPPROTO_ICMP), plain(SOCK_RAW, IPPROTO_ICMP);
    bring_up_loopback(plain.descriptor);
    // A set bit blocks the type with that number: 1 << 8 = 0x100 drops echo requests and lets
    // replies through.
    u32 no_requests = 1U << ICMP_ECHO_REQUEST;
    REQUIRE_EQ(sys::setsockopt(filtering.descriptor, SOL_RAW, ICMP_FILTER, &no_requests,
                               sizeof no_requests),
               0);
    u8 request[ICMP_HEADER + 4];
    make_echo_request(request, sizeof request);
    inet_socket_address to = loopback(0);
    REQUIRE_EQ(sys::sendto(plain.descriptor, request, sizeof request, 0, &to, sizeof to),
               static_cast<long>(sizeof request));

    // Room for more types than are expected, so that a surplus message changes the count instead
    // of going unseen.
    u8 types[4];
    CHECK_EQ(icmp_types_waiting(filtering.descriptor, types, 4), 1U);
    CHECK_EQ(types[0], ICMP_ECHO_REPLY);
    CHECK_EQ(icmp_types_waiting(plain.descriptor, types, 4), 2U);
    CHECK_EQ(types[0], ICMP_ECHO_REQUEST);
    CHECK_EQ(types[1], ICMP_ECHO_REPLY);
}

TEST_CASE(two_raw_sockets_and_the_udp_socket_each_get_the_datagram)
{
    inet_nothing_left check;
    // The raw sockets must be open before the datagram is sent to get a copy of it.
    udp_socket reader, writer, first(SOCK_RAW, IPPROTO_UDP), second(SOCK_RAW, IPPROTO_UDP);
    bring_up_loopback(reader.descriptor);
    u16 port = reader.bind_any();
    REQUIRE_EQ(writer.send_to(port, "abc", 3), 3);

    char payload[8];
    CHECK_EQ(sys::recv(reader.descriptor, payload, sizeof payload, MSG_DONTWAIT), 3);
    // Raw sockets get the IP header too, so 20 + 8 + 3 = 31 bytes arrive. The second read shows
    // that each socket got exactly one copy, and that reading one does not use up the other's.
    for (int raw : {first.descriptor, second.descriptor}) {
        u8 whole[64] = {};
        CHECK_EQ(sys::recv(raw, whole, sizeof whole, MSG_DONTWAIT),
                 static_cast<long>(IP_HEADER + 8 + 3));
        CHECK_EQ(whole[0], IP_VERSION_4_LENGTH_5);
        CHECK(memcmp(whole + IP_HEADER + 8, "abc", 3) == 0);
        CHECK_EQ(sys::recv(raw, whole, sizeof whole, MSG_DONTWAIT), -EAGAIN);
    }
}

// A sender that asks for no checksum sends 0 in its place, in one piece or in fragments, and the
// receiver takes the datagram all the same; otherwise the sum over the pseudo-header checks.
TEST_CASE(a_sender_may_leave_out_the_checksum)
{
    inet_nothing_left check;
    // The UDP socket delivers data without headers; the raw one is there to show the checksum as
    // it was sent.
    udp_socket reader, raw(SOCK_RAW, IPPROTO_UDP);
    bring_up_loopback(reader.descriptor);
    u16 port = reader.bind_any();
    static u8 sent[LARGE], received[IP_HEADER + UDP_HEADER + LARGE];
    for (size_t i = 0; i < LARGE; ++i)
        sent[i] = static_cast<u8>(i * 13 + (i >> 9));

    // An odd size covers the padded last byte of the sum, and the large one covers fragments. Each
    // round has a writer of its own, so the option is set on a fresh socket.
    for (int no_check : {0, 1})
        for (size_t size : {SMALL + 1, LARGE}) {
            udp_socket writer;
            REQUIRE_EQ(sys::setsockopt(writer.descriptor, SOL_SOCKET, SO_NO_CHECK, &no_check,
                                       sizeof no_check),
                       0);
            REQUIRE_EQ(writer.send_to(port, sent, size), static_cast<long>(size));
            CHECK_EQ(sys::recv(reader.descriptor, received, LARGE, MSG_DONTWAIT),
                     static_cast<long>(size), "no_check %d, %zu bytes", no_check, size);
            CHECK(memcmp(sent, received, size) == 0, "no_check %d, %zu bytes", no_check, size);

            // The raw socket gets the datagram already put together, as one IP header, one UDP
            // header and the data, even when it travelled in fragments.
            long whole = sys::recv(raw.descriptor, received, sizeof received, MSG_DONTWAIT);
            REQUIRE_EQ(whole, static_cast<long>(IP_HEADER + UDP_HEADER + size));
            const u8* udp = received + IP_HEADER;
            u16 checksum = static_cast<u16>(udp[6] << 8 | udp[7]);
            // The pseudo-header (both addresses, the protocol and the length) goes in front.
            u8* pseudo = received + IP_HEADER - 12;
            memmove(pseudo, received + 12, 8);
            pseudo[8] = 0;
            pseudo[9] = IPPROTO_UDP;
            memcpy(pseudo + 10, udp + 4, 2);
            if (no_check)
                CHECK_EQ(checksum, 0, "%zu bytes", size);
            else
                CHECK_EQ(ones_complement_sum(pseudo, 12 + UDP_HEADER + size), 0xffff,
                         "%zu bytes, checksum %#x", size, checksum);
        }
}

TEST_CASE(an_unknown_protocol_is_refused_unless_a_raw_socket_takes_it)
{
    inet_nothing_left check;
    // The ICMP socket is the witness: it would receive any refusal sent back to this host.
    udp_socket icmp(SOCK_RAW, IPPROTO_ICMP), sender(SOCK_RAW, UNUSED_PROTOCOL);
    bring_up_loopback(icmp.descriptor);
    inet_socket_address to = loopback(0);
    // The sender's own socket takes its datagram, so nothing is refused.
    REQUIRE_EQ(sys::sendto(sender.descriptor, "?", 1, 0, &to, sizeof to), 1);
    u8 types[4];
    CHECK_EQ(icmp_types_waiting(icmp.descriptor, types, 4), 0U);
    char whole[64];
    CHECK_EQ(sys::recv(sender.descriptor, whole, sizeof whole, MSG_DONTWAIT),
             static_cast<long>(IP_HEADER + 1));

    // A datagram of a protocol with no taker draws protocol unreachable.
    udp_socket whole_datagrams(SOCK_RAW, IPPROTO_RAW);
    u8 datagram[IP_HEADER + 1] = {IP_VERSION_4_LENGTH_5, 0, 0, 0, 0, 0, 0, 0, 64,
                                  UNUSED_PROTOCOL + 1};
    memcpy(datagram + 16, &INADDR_LOOPBACK, 4);
    REQUIRE_EQ(
        sys::sendto(whole_datagrams.descriptor, datagram, sizeof datagram, 0, &to, sizeof to),
        static_cast<long>(sizeof datagram));
    u8 seen[128] = {};
    // The error quotes the datagram in full behind its own headers: 20 + 8 + 21 = 49 bytes.
    REQUIRE_EQ(sys::recv(icmp.descriptor, seen, sizeof seen, MSG_DONTWAIT),
               static_cast<long>(IP_HEADER + ICMP_HEADER + sizeof datagram));
    CHECK_EQ(seen[IP_HEADER], ICMP_DEST_UNREACHABLE);
    CHECK_EQ(seen[IP_HEADER + 1], ICMP_PROTOCOL_UNREACHABLE);
    CHECK_EQ(ones_complement_sum(seen + IP_HEADER, ICMP_HEADER + sizeof datagram), 0xffff);
}

TEST_CASE(a_disconnected_socket_hears_from_anybody_again)
{
    inet_nothing_left check;
    udp_socket reader, one, other, later;
    bring_up_loopback(reader.descriptor);
    u16 port = reader.bind_any();
    u16 one_port = one.bind_any();
    inet_socket_address peer = loopback(one_port);
    // Connected, the reader accepts datagrams from that one peer only. The socket called one sends
    // nothing; it only provides a port that differs from the other sender's.
    REQUIRE_EQ(sys::connect(reader.descriptor, &peer, sizeof peer), 0);
    REQUIRE_EQ(other.send_to(port, "no", 2), 2);
    char got[4];
    CHECK_EQ(sys::recv(reader.descriptor, got, sizeof got, MSG_DONTWAIT), -EAGAIN);

    // An all-zero address has the family AF_UNSPEC, and connecting to that dissolves the
    // connection.
    inet_socket_address unspecified = {};
    REQUIRE_EQ(sys::connect(reader.descriptor, &unspecified, sizeof unspecified), 0);
    // The refused sender has heard of it; another one gets through.
    CHECK_EQ(other.send_to(port, "yes", 3), -ECONNREFUSED);
    // A socket without a pending error is needed, because the failed call above reported the old
    // refusal and delivered nothing.
    REQUIRE_EQ(later.send_to(port, "yes", 3), 3);
    CHECK_EQ(sys::recv(reader.descriptor, got, sizeof got, MSG_DONTWAIT), 3);
}

TEST_CASE(a_record_route_option_is_filled_in_on_the_way)
{
    inet_nothing_left check;
    udp_socket reader, writer;
    bring_up_loopback(reader.descriptor);
    u16 port = reader.bind_any();
    // Type 7 (record route), length 11, pointer 4, and a zero byte to fill the last 32-bit word.
    // The 11 bytes are 3 of header and two free slots of 4.
    const u8 record_route[12] = {7, 11, 4};
    REQUIRE_EQ(sys::setsockopt(writer.descriptor, IPPROTO_IP, IP_OPTIONS, record_route,
                               sizeof record_route),
               0);
    u8 read_back[40] = {};
    // Goes in as the room available, 40, and must come back as the 12 bytes of options really set.
    int length = sizeof read_back;
    CHECK_EQ(sys::getsockopt(writer.descriptor, IPPROTO_IP, IP_OPTIONS, read_back, &length), 0);
    CHECK_EQ(length, 12);
    CHECK(memcmp(read_back, record_route, sizeof record_route) == 0);

    int on = 1;
    REQUIRE_EQ(sys::setsockopt(reader.descriptor, IPPROTO_IP, IP_RECVOPTS, &on, sizeof on), 0);
    REQUIRE_EQ(writer.send_to(port, "rr", 2), 2);
    char data[4];
    alignas(u32) u8 control[64] = {};
    iovec piece = {.base = address_of(data), .len = sizeof data};
    msghdr header = {};
    header.iov = address_of(&piece);
    header.iov_count = 1;
    header.control = address_of(control);
    header.control_len = sizeof control;
    REQUIRE_EQ(sys::recvmsg(reader.descriptor, &header, MSG_DONTWAIT), 2);
    cmsghdr message;
    memcpy(&message, control, sizeof message);
    CHECK_EQ(message.cmsg_type, IP_RECVOPTS);
    CHECK_EQ(message.cmsg_len, sizeof message + 12);
    const u8 expected[12] = {7, 11, 12, 127, 0, 0, 1, 127, 0, 0, 1, 0};
    CHECK(memcmp(control + sizeof message, expected, sizeof expected) == 0);
}

namespace {

constexpr int IP_PKTINFO = 8;
constexpr int IP_RETOPTS = 7;
// The high digit is the version, the low one the header length in 32-bit words. So 0x44 claims 16
// bytes, less than the least possible 20, and 0x4f claims 60, more than the 24-byte datagram that
// carries it.
constexpr u8 IP_VERSION_4_LENGTH_4 = 0x44;
constexpr u8 IP_VERSION_4_LENGTH_15 = 0x4f;
constexpr u8 IP_VERSION_6_LENGTH_5 = 0x65;

// A header for protocol 99 to lo, source and identification left to the kernel.
void make_header(u8* datagram, size_t size)
{
    // The size covers header and payload and must be at least IP_HEADER. Total length and checksum
    // stay zero as well; callers overwrite single fields afterwards, such as the protocol or the
    // fragment offset.
    memset(datagram, 0, size);
    datagram[0] = IP_VERSION_4_LENGTH_5;
    datagram[8] = 64;
    datagram[9] = UNUSED_PROTOCOL;
    memcpy(datagram + 16, &INADDR_LOOPBACK, 4);
}

// Sends one byte to `port` with the control message.
long send_with_control(int descriptor, const void* control, u32 control_length,
                       u16 port = CLOSED_PORT)
{
    // With the default port nobody receives the byte, and a successful send leaves a refusal
    // pending on the sending socket. Cases that go on using the socket have to allow for that. The
    // result is 1 or a negative errno.
    inet_socket_address to = loopback(port);
    iovec piece = {.base = address_of("c"), .len = 1};
    msghdr header = {};
    header.name = address_of(&to);
    header.name_len = sizeof to;
    header.iov = address_of(&piece);
    header.iov_count = 1;
    header.control = address_of(control);
    header.control_len = control_length;
    return sys::sendmsg(descriptor, &header, 0);
}

} // namespace

TEST_CASE(a_written_header_is_completed_unless_it_is_malformed)
{
    inet_nothing_left check;
    // The listener takes protocol 99, so the finished header can be inspected and no ICMP refusal
    // is drawn.
    udp_socket whole(SOCK_RAW, IPPROTO_RAW), listener(SOCK_RAW, UNUSED_PROTOCOL);
    bring_up_loopback(whole.descriptor);
    inet_socket_address to = loopback(0);
    u8 datagram[IP_HEADER + 4];
    make_header(datagram, sizeof datagram);
    // One byte short of an IP header is refused outright, before there is anything to complete.
    CHECK_EQ(sys::sendto(whole.descriptor, datagram, IP_HEADER - 1, 0, &to, sizeof to), -EINVAL);
    REQUIRE_EQ(sys::sendto(whole.descriptor, datagram, sizeof datagram, 0, &to, sizeof to),
               static_cast<long>(sizeof datagram));
    u8 seen[64] = {};
    REQUIRE_EQ(sys::recv(listener.descriptor, seen, sizeof seen, MSG_DONTWAIT),
               static_cast<long>(sizeof datagram));
    CHECK(memcmp(seen + 12, &INADDR_LOOPBACK, 4) == 0, "the source is filled in");
    CHECK(seen[4] || seen[5], "so is the identification");
    // The header was written with a total length of 0; the kernel put in the real 24, and a
    // checksum that covers it.
    CHECK_EQ(seen[2] << 8 | seen[3], static_cast<int>(sizeof datagram));
    CHECK_EQ(ones_complement_sum(seen, IP_HEADER), 0xffff);

    // Another version, or a header length outside the datagram, goes out as written, and the
    // receiver counts it.
    for (u8 first_byte : {IP_VERSION_6_LENGTH_5, IP_VERSION_4_LENGTH_4, IP_VERSION_4_LENGTH_15}) {
        // Read anew in each round, as each bad header adds one to the same counter.
        long errors = snmp_figure("Ip", "InHdrErrors");
        datagram[0] = first_byte;
        REQUIRE_EQ(sys::sendto(whole.descriptor, datagram, sizeof datagram, 0, &to, sizeof to),
                   static_cast<long>(sizeof datagram));
        CHECK_EQ(snmp_figure("Ip", "InHdrErrors"), errors + 1, "%#x", first_byte);
        CHECK_EQ(sys::recv(listener.descriptor, seen, sizeof seen, MSG_DONTWAIT), -EAGAIN);
    }
}

// ICMP errors about a datagram that a socket sent, as its error queue reports them: fragmentation
// needed reaches a socket that does path-MTU discovery, in either mode, with the next-hop MTU;
// a parameter problem brings its pointer, and any other error no information.
TEST_CASE(icmp_errors_reach_the_error_queue_with_their_information)
{
    constexpr int IP_MTU_DISCOVER = 10;
    constexpr int never = 0, want = 1, always = 2;
    constexpr u8 ICMP_PARAMETER_PROBLEM = 12;
    constexpr u8 FRAGMENTATION_NEEDED = 4, HOST_UNREACHABLE = 1;
    constexpr u16 next_hop_mtu = 1000;
    constexpr u16 quoted_length = 1500;
    constexpr u8 pointer = 8;
    struct row {
        const char* what;
        int mode;
        u8 type, code;
        u32 rest;  // the ICMP header's second word
        u32 error; // 0: nothing reported
        u32 info;
    };
    // The second word means something different for each type. Fragmentation needed carries the
    // MTU in its low half, so 1000 is given as it is; a parameter problem carries its pointer in
    // the top byte, so 8 becomes 0x08000000. The last row puts noise there to show that it is not
    // passed on for other errors.
    constexpr row rows[] = {
        {"fragmentation needed, never", never, ICMP_DEST_UNREACHABLE, FRAGMENTATION_NEEDED,
         next_hop_mtu, 0, 0},
        {"fragmentation needed, want", want, ICMP_DEST_UNREACHABLE, FRAGMENTATION_NEEDED,
         next_hop_mtu, EMSGSIZE, next_hop_mtu},
        {"fragmentation needed, always", always, ICMP_DEST_UNREACHABLE, FRAGMENTATION_NEEDED,
         next_hop_mtu, EMSGSIZE, next_hop_mtu},
        {"parameter problem", never, ICMP_PARAMETER_PROBLEM, 0, u32{pointer} << 24, EPROTO,
         pointer},
        {"host unreachable with a stray word", never, ICMP_DEST_UNREACHABLE, HOST_UNREACHABLE,
         0x12345678, EHOSTUNREACH, 0},
    };
    inet_nothing_left check;
    udp_socket forger(SOCK_RAW, IPPROTO_RAW);
    bring_up_loopback(forger.descriptor);
    constexpr u16 destination_port = 7777;
    for (const row& each : rows) {
        // A new socket for each row, so its error queue starts empty and no earlier mode or error
        // lingers.
        udp_socket sender;
        // The socket needs a port before the error is forged, because the quoted UDP header has to
        // name it.
        u16 port = sender.bind_any();
        int on = 1;
        REQUIRE_EQ(sys::setsockopt(sender.descriptor, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
        REQUIRE_EQ(sys::setsockopt(sender.descriptor, IPPROTO_IP, IP_MTU_DISCOVER, &each.mode,
                                   sizeof each.mode),
                   0);

        // The error as a router would send it, quoting the start of a datagram from `port`.
        u8 message[IP_HEADER + ICMP_HEADER + IP_HEADER + UDP_HEADER] = {};
        make_header(message, sizeof message);
        message[9] = IPPROTO_ICMP;
        u8* icmp = message + IP_HEADER;
        icmp[0] = each.type;
        icmp[1] = each.code;
        // Stores the word in network order: 1000 = 0x3e8 becomes 0, 0, 3, 0xe8.
        for (int i = 0; i < 4; ++i)
            icmp[4 + i] = static_cast<u8>(each.rest >> (24 - 8 * i));
        u8* inner = icmp + ICMP_HEADER;
        // The quoted header gets its addresses and checksum by hand, since the kernel completes
        // only the outer one. Its length says 1500 although just the two headers are quoted; that
        // is more than the announced MTU of 1000, as fits the error.
        inner[0] = IP_VERSION_4_LENGTH_5;
        inner[2] = quoted_length >> 8;
        inner[3] = quoted_length & 0xff;
        inner[8] = 64;
        inner[9] = IPPROTO_UDP;
        memcpy(inner + 12, &INADDR_LOOPBACK, 4);
        memcpy(inner + 16, &INADDR_LOOPBACK, 4);
        u16 inner_sum = static_cast<u16>(~ones_complement_sum(inner, IP_HEADER));
        inner[10] = static_cast<u8>(inner_sum >> 8);
        inner[11] = static_cast<u8>(inner_sum);
        u8* udp = inner + IP_HEADER;
        // The source port leads the error back to the sender: the quoted datagram is one that this
        // socket could have sent.
        udp[0] = static_cast<u8>(port >> 8);
        udp[1] = static_cast<u8>(port);
        udp[2] = destination_port >> 8;
        udp[3] = destination_port & 0xff;
        // Must come last, as the ICMP sum also covers the quoted headers with their own checksum
        // and ports.
        u16 sum = static_cast<u16>(~ones_complement_sum(icmp, sizeof message - IP_HEADER));
        icmp[2] = static_cast<u8>(sum >> 8);
        icmp[3] = static_cast<u8>(sum);
        inet_socket_address to = loopback(0);
        REQUIRE_EQ(sys::sendto(forger.descriptor, message, sizeof message, 0, &to, sizeof to),
                   static_cast<long>(sizeof message));

        error_queue_read error;
        long got = error.from(sender.descriptor);
        if (!each.error) {
            CHECK_EQ(got, -EAGAIN, "%s", each.what);
            continue;
        }
        // Zero bytes and yet a success: the quote ends with the UDP header, so there is no payload
        // to return, only the control message.
        CHECK_EQ(got, 0L, "%s", each.what);
        cmsghdr record;
        memcpy(&record, error.control, sizeof record);
        CHECK_EQ(record.cmsg_type, IP_RECVERR_MESSAGE, "%s", each.what);
        extended_error report;
        memcpy(&report, error.control + sizeof record, sizeof report);
        CHECK_EQ(report.error, each.error, "%s", each.what);
        CHECK_EQ(report.icmp_type, each.type, "%s", each.what);
        CHECK_EQ(report.icmp_code, each.code, "%s", each.what);
        CHECK_EQ(report.info, each.info, "%s", each.what);
    }
}

// A card's sum over the whole IP payload no longer covers a datagram trimmed to its UDP length:
// the datagram is summed anew, and arrives.
TEST_CASE(a_datagram_trimmed_to_its_length_is_summed_anew)
{
    constexpr u16 port = 7100;
    constexpr std::string_view sent = "summed by the card";
    inet_nothing_left check;
    udp_socket receiver;
    bring_up_loopback(receiver.descriptor);
    inet_socket_address name = loopback(port);
    REQUIRE_EQ(sys::bind(receiver.descriptor, &name, sizeof name), 0);
    long errors = snmp_figure("Udp", "InErrors");
    // Nothing in this case sends. The datagram appears once the module is loaded, so the socket
    // has to be bound, and the error count taken, before that.
    REQUIRE_EQ(load_module("udp_device_sum"), 0);
    char data[64] = {};
    CHECK_EQ(sys::recv(receiver.descriptor, data, sizeof data, MSG_DONTWAIT),
             static_cast<long>(sent.size()));
    // The buffer was cleared beforehand, so the text ends at the first byte that was not received.
    CHECK_EQ(std::string_view(data), sent);
    CHECK_EQ(snmp_figure("Udp", "InErrors"), errors);
}

TEST_CASE(send_control_messages_are_checked)
{
    inet_nothing_left check;
    udp_socket sender;
    bring_up_loopback(sender.descriptor);
    alignas(u32) u8 control[64] = {};
    // Promises 8 bytes of contents where packet info has three 4-byte fields, 12 in all, so it
    // must be refused as too short.
    cmsghdr short_info = {
        .cmsg_len = sizeof(cmsghdr) + 8, .cmsg_level = IPPROTO_IP, .cmsg_type = IP_PKTINFO};
    memcpy(control, &short_info, sizeof short_info);
    CHECK_EQ(send_with_control(sender.descriptor, control, short_info.cmsg_len), -EINVAL);

    // A full packet-info message chooses the source address and the interface of the datagram.
    udp_socket reader;
    u16 port = reader.bind_any();
    struct {
        cmsghdr header;
        s32 interface_index;
        be32 source;
        be32 destination;
    } info = {{sizeof info, IPPROTO_IP, IP_PKTINFO}, 0, {}, {}};
    const struct {
        s32 interface_index;
        u32 source;
        long result;
    } choices[] = {{0, 0x7f000002, 1},
                   {1, 0x7f000001, 1},
                   {99, 0x7f000001, -ENODEV},
                   {0, 0x0a090909, -EINVAL}};
    for (auto [index, source, result] : choices) {
        info.interface_index = index;
        info.source = be32::from_host(source);
        CHECK_EQ(send_with_control(sender.descriptor, &info, sizeof info, port), result,
                 "index %d source %#x", index, source);
        inet_socket_address from = {};
        int from_length = sizeof from;
        char byte;
        long got = sys::recvfrom(reader.descriptor, &byte, 1, MSG_DONTWAIT, &from, &from_length);
        // A refused send must also deliver nothing, so the reader is expected to be empty in those
        // rounds.
        CHECK_EQ(got, result == 1 ? 1L : long{-EAGAIN}, "index %d source %#x", index, source);
        if (got == 1)
            CHECK_EQ(from.address.host(), source, "index %d", index);
    }

    // Two sets of options: the second replaces the first, which is freed.
    const u8 noops[4] = {1, 1, 1, 0};
    cmsghdr options = {.cmsg_len = sizeof(cmsghdr) + sizeof noops,
                       .cmsg_level = IPPROTO_IP,
                       .cmsg_type = IP_RETOPTS};
    // One message is a 12-byte header and 4 bytes of options, so the second starts at 16 and the
    // two fill 32 bytes.
    for (size_t at : {size_t{0}, size_t{16}}) {
        memcpy(control + at, &options, sizeof options);
        memcpy(control + at + sizeof options, noops, sizeof noops);
    }
    CHECK_EQ(send_with_control(sender.descriptor, control, 32), 1);

    // The refusal of the closed port is pending on the first sender now.
    udp_socket another;
    cmsghdr unknown = {.cmsg_len = sizeof(cmsghdr), .cmsg_level = IPPROTO_IP, .cmsg_type = 99};
    memcpy(control, &unknown, sizeof unknown);
    CHECK_EQ(send_with_control(another.descriptor, control, sizeof unknown), -EINVAL);

    // Options followed by a message that is refused: the options are freed with the refusal.
    memcpy(control, &options, sizeof options);
    memcpy(control + sizeof options, noops, sizeof noops);
    // Takes the place of the second set at offset 16, so the options are parsed and stored before
    // the bad message is met.
    memcpy(control + 16, &unknown, sizeof unknown);
    // Adds up three size classes, so the count does not depend on which of them the options are
    // allocated from. The space after each name keeps size-32 from matching a longer name such as
    // size-32768.
    auto small_objects = [] {
        std::string_view slabs = file_text("/proc/slabinfo");
        long in_use = 0;
        for (std::string_view cache : {"size-32 ", "size-64 ", "size-128 "})
            in_use += number_after(slabs, cache);
        return in_use;
    };
    constexpr int ROUNDS = 200;
    long before = small_objects();
    for (int round = 0; round < ROUNDS; ++round)
        CHECK_EQ(send_with_control(another.descriptor, control, 16 + sizeof unknown), -EINVAL);
    // One lost object a round would raise the count by 200. A rise of up to 50 is allowed for
    // whatever else the kernel allocates meanwhile, and it may fall, as unrelated objects can be
    // freed.
    CHECK_RANGE(small_objects() - before, -ROUNDS, ROUNDS / 4);
}

TEST_CASE(broadcasts_need_the_permission)
{
    inet_nothing_left check;
    udp_socket sender;
    bring_up_loopback(sender.descriptor);
    inet_socket_address everyone = {.family = AF_INET,
                                    .port = to_be16(CLOSED_PORT),
                                    .address = be32::from_host(0x7fffffff),
                                    .zero = {}};
    CHECK_EQ(sys::sendto(sender.descriptor, "b", 1, 0, &everyone, sizeof everyone), -EACCES);
    int on = 1;
    REQUIRE_EQ(sys::setsockopt(sender.descriptor, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    CHECK_EQ(sys::sendto(sender.descriptor, "b", 1, 0, &everyone, sizeof everyone), 1);
}

TEST_CASE(a_connected_socket_finds_a_new_route_after_lo_goes_down_and_up)
{
    inet_nothing_left check;
    udp_socket reader, writer;
    bring_up_loopback(reader.descriptor);
    u16 port = reader.bind_any();
    inet_socket_address to = loopback(port);
    REQUIRE_EQ(sys::connect(writer.descriptor, &to, sizeof to), 0);
    // A connected socket keeps its route between sends. The comparison is with the figure taken
    // when the check was set up, before the sockets existed.
    CHECK_EQ(inet_figures::routes_held(), check.start.held_routes + 1, "held by the connection");
    REQUIRE_EQ(sys::send(writer.descriptor, "1", 1, 0), 1);

    ifreq request = {};
    strcpy(request.name, "lo");
    REQUIRE_EQ(sys::ioctl(reader.descriptor, SIOCGIFFLAGS, &request), 0);
    // Clears only IFF_UP and keeps the flags just read.
    request.flags &= ~IFF_UP;
    REQUIRE_EQ(sys::ioctl(reader.descriptor, SIOCSIFFLAGS, &request), 0);
    bring_up_loopback(reader.descriptor);

    // The writer is not connected again, so this send has to find a replacement for the route it
    // held while lo went down. "1" was still unread at that time, and the reads below expect both
    // bytes in order.
    REQUIRE_EQ(sys::send(writer.descriptor, "2", 1, 0), 1);
    char got[2] = {};
    CHECK_EQ(sys::recv(reader.descriptor, got, 1, MSG_DONTWAIT), 1);
    CHECK_EQ(got[0], '1');
    CHECK_EQ(sys::recv(reader.descriptor, got, 1, MSG_DONTWAIT), 1);
    CHECK_EQ(got[0], '2');
}

TEST_CASE(a_datagram_from_pieces_is_cut_into_fragments_and_glued_again)
{
    inet_nothing_left check;
    constexpr unsigned SIOCSIFMTU = 0x8922;
    constexpr u32 ETHERNET_MTU = 1500;
    constexpr u32 LOOPBACK_MTU = 3924;
    constexpr size_t TOTAL = 2964;
    constexpr int IP_PMTU_DISCOVER = 10;
    constexpr int ALWAYS = 2;
    udp_socket reader, writer;
    bring_up_loopback(reader.descriptor);
    ifreq request = {};
    strcpy(request.name, "lo");
    // With 1500 a fragment carries 1480 bytes, so the 2972 bytes of UDP header and data become
    // 1480 + 1480 + 12: three fragments, as the counters below expect.
    request.value = ETHERNET_MTU;
    REQUIRE_EQ(sys::ioctl(reader.descriptor, SIOCSIFMTU, &request), 0);
    u16 port = reader.bind_any();

    // The receiving buffer has one spare byte, so a datagram that grew would be seen in the
    // returned length.
    static char sent[TOTAL], received[TOTAL + 1];
    for (size_t i = 0; i < TOTAL; ++i)
        sent[i] = static_cast<char>(i * 13 + 1);
    // Lengths of 3 and 5 make the pieces meet at an odd offset, where neither the copy nor the
    // checksum falls on word boundaries.
    iovec pieces[] = {{.base = address_of(sent), .len = 3},
                      {.base = address_of(sent + 3), .len = 5},
                      {.base = address_of(sent + 8), .len = TOTAL - 8}};
    inet_socket_address to = loopback(port);
    msghdr header = {};
    header.name = address_of(&to);
    header.name_len = sizeof to;
    header.iov = address_of(pieces);
    header.iov_count = 3;
    struct {
        const char* name;
        long change;
        // Filled in for each entry as the array is built, from the name just set, so the array
        // must be created before the datagram is sent.
        long before = snmp_figure("Ip", name);
    } counters[] = {{"FragCreates", 3}, {"ReasmReqds", 3}, {"ReasmOKs", 1}};
    long lo_bytes = device_figure("lo", device_column::sent_bytes);
    CHECK_EQ(sys::sendmsg(writer.descriptor, &header, 0), static_cast<long>(TOTAL));
    CHECK_EQ(sys::recv(reader.descriptor, received, sizeof received, MSG_DONTWAIT),
             static_cast<long>(TOTAL));
    CHECK(memcmp(sent, received, TOTAL) == 0);
    for (const auto& counter : counters)
        CHECK_EQ(snmp_figure("Ip", counter.name) - counter.before, counter.change, "%s",
                 counter.name);
    // Three frames: the data, a UDP header, and three IP and Ethernet headers.
    constexpr long FRAMES = TOTAL + UDP_HEADER + 3 * (IP_HEADER + ETHERNET_HEADER);
    CHECK_EQ(device_figure("lo", device_column::sent_bytes) - lo_bytes, FRAMES);

    // The largest datagram leaves no room for one more byte.
    constexpr size_t TOO_LARGE = 65536 - IP_HEADER - UDP_HEADER;
    static char large[TOO_LARGE];
    CHECK_EQ(writer.send_to(port, large, TOO_LARGE), -EMSGSIZE);

    // In this mode datagrams are not fragmented, so the message that went through above is now
    // refused by the sending side itself.
    int always = ALWAYS;
    REQUIRE_EQ(
        sys::setsockopt(writer.descriptor, IPPROTO_IP, IP_PMTU_DISCOVER, &always, sizeof always),
        0);
    int on = 1;
    REQUIRE_EQ(sys::setsockopt(writer.descriptor, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    CHECK_EQ(sys::sendmsg(writer.descriptor, &header, 0), -EMSGSIZE);

    // The refusal is kept for the sender, with the path MTU that it would have to fit.
    alignas(u32) u8 control[64] = {};
    msghdr errors = {};
    errors.iov = address_of(pieces);
    errors.iov_count = 1;
    errors.control = address_of(control);
    errors.control_len = sizeof control;
    // No packet came back to be quoted, so the data part is empty and the result is 0. The origin
    // below is local for the same reason, where the closed port gave icmp.
    CHECK_EQ(sys::recvmsg(writer.descriptor, &errors, MSG_ERRQUEUE), 0);
    cmsghdr message;
    memcpy(&message, control, sizeof message);
    CHECK_EQ(message.cmsg_type, IP_RECVERR_MESSAGE);
    extended_error report;
    memcpy(&report, control + sizeof message, sizeof report);
    CHECK_EQ(report.error, static_cast<u32>(EMSGSIZE));
    CHECK_EQ(report.origin, error_origin::local);
    CHECK_EQ(report.info, ETHERNET_MTU);
    // The MTU belongs to lo, not to this socket, and would outlast the case. Others build on 3924,
    // such as the check of the cached route's MTU.
    request.value = LOOPBACK_MTU;
    REQUIRE_EQ(sys::ioctl(reader.descriptor, SIOCSIFMTU, &request), 0);
}

TEST_CASE(a_timestamp_request_is_answered_with_the_time_of_day)
{
    inet_nothing_left check;
    constexpr u8 ICMP_TIMESTAMP = 13;
    constexpr u8 ICMP_TIMESTAMP_REPLY = 14;
    constexpr size_t TIMESTAMP_MESSAGE = ICMP_HEADER + 12;
    constexpr u32 MS_PER_DAY = 86400000;
    udp_socket ping(SOCK_RAW, IPPROTO_ICMP);
    bring_up_loopback(ping.descriptor);
    // Identifier 7, sequence 1 and a recognisable originate time. The receive and transmit times
    // stay zero, for the responder to fill in.
    u8 request[TIMESTAMP_MESSAGE] = {ICMP_TIMESTAMP, 0, 0, 0, 0, 7, 0, 1, 0x01, 0x02, 0x03, 0x04};
    u16 checksum = static_cast<u16>(~ones_complement_sum(request, sizeof request));
    request[2] = static_cast<u8>(checksum >> 8);
    request[3] = static_cast<u8>(checksum);
    inet_socket_address to = loopback(0);
    REQUIRE_EQ(sys::sendto(ping.descriptor, request, sizeof request, 0, &to, sizeof to),
               static_cast<long>(sizeof request));

    u8 seen[IP_HEADER + TIMESTAMP_MESSAGE] = {};
    bool answered = false;
    for (int message = 0; message < 2 && !answered; ++message) {
        REQUIRE_EQ(sys::recv(ping.descriptor, seen, sizeof seen, MSG_DONTWAIT),
                   static_cast<long>(sizeof seen));
        answered = seen[IP_HEADER] == ICMP_TIMESTAMP_REPLY;
    }
    REQUIRE(answered);
    const u8* reply = seen + IP_HEADER;
    CHECK_EQ(ones_complement_sum(reply, TIMESTAMP_MESSAGE), 0xffff);
    CHECK(memcmp(reply + 4, request + 4, 8) == 0, "identifier, sequence and originate time");
    // The time is in milliseconds since midnight UT, in network order, so a valid one lies below
    // 86400000. A value stored in the wrong byte order would usually exceed that.
    u32 received = static_cast<u32>(reply[12] << 24 | reply[13] << 16 | reply[14] << 8 | reply[15]);
    CHECK(received < MS_PER_DAY, "%u", received);
    CHECK(memcmp(reply + 12, reply + 16, 4) == 0, "received and sent times agree");
}

TEST_CASE(a_last_fragment_inside_data_already_received_completes_the_datagram)
{
    inet_nothing_left check;
    constexpr u16 MORE_FRAGMENTS = 0x2000;
    constexpr u8 FRAGMENT_UNIT = 8;
    constexpr size_t DATA = 24;
    constexpr size_t COVERED_FROM = 16;
    udp_socket whole(SOCK_RAW, IPPROTO_RAW), listener(SOCK_RAW, UNUSED_PROTOCOL);
    bring_up_loopback(whole.descriptor);
    inet_socket_address to = loopback(0);
    long reassembled = snmp_figure("Ip", "ReasmOKs");

    // Bytes 0-23 with more to come, then 16-23 as the last fragment: it adds nothing but the end.
    // A last fragment of no data at the true end says the same.
    struct {
        u16 identification;
        size_t last_from;
    } const cases[] = {{0x4242, COVERED_FROM}, {0x4343, DATA}};
    for (auto [identification, last_from] : cases) {
        // The identifications differ between the cases, so fragments of one can't be joined to the
        // other's. Being nonzero, they are not replaced by the kernel.
        u8 datagram[IP_HEADER + DATA];
        make_header(datagram, sizeof datagram);
        datagram[4] = static_cast<u8>(identification >> 8);
        datagram[5] = static_cast<u8>(identification);
        for (size_t i = 0; i < DATA; ++i)
            datagram[IP_HEADER + i] = static_cast<u8>(i + 1);
        // The flag is bit 13 of a 16-bit field in network order, so it becomes 0x20 in the first
        // of the two bytes, and the offset stays 0.
        datagram[6] = MORE_FRAGMENTS >> 8;
        REQUIRE_EQ(sys::sendto(whole.descriptor, datagram, sizeof datagram, 0, &to, sizeof to),
                   static_cast<long>(sizeof datagram));
        u8 last[IP_HEADER + DATA];
        make_header(last, sizeof last);
        // Fragments belong together by identification, along with addresses and protocol, so the
        // last one must repeat it.
        memcpy(last + 4, datagram + 4, 2);
        // Offsets count in units of 8 bytes: 16 gives 2, and 24 gives 3. The second byte alone is
        // enough for such small values.
        last[7] = static_cast<u8>(last_from / FRAGMENT_UNIT);
        memcpy(last + IP_HEADER, datagram + IP_HEADER + last_from, DATA - last_from);
        // In the second case nothing is copied, and this is the bare 20-byte header, whose only
        // news is that the data ends at 24.
        size_t last_size = IP_HEADER + DATA - last_from;
        REQUIRE_EQ(sys::sendto(whole.descriptor, last, last_size, 0, &to, sizeof to),
                   static_cast<long>(last_size));

        u8 seen[128] = {};
        CHECK_EQ(sys::recv(listener.descriptor, seen, sizeof seen, MSG_DONTWAIT),
                 static_cast<long>(IP_HEADER + DATA), "last fragment from %zu", last_from);
        // Length and fragment field must have been rewritten for the joined datagram: 44 bytes, no
        // offset and no flag.
        CHECK_EQ(seen[2] << 8 | seen[3], static_cast<int>(IP_HEADER + DATA));
        CHECK_EQ(seen[6] << 8 | seen[7], 0, "no longer a fragment");
        CHECK(memcmp(seen + IP_HEADER, datagram + IP_HEADER, DATA) == 0);
    }
    CHECK_EQ(snmp_figure("Ip", "ReasmOKs") - reassembled, 2);
}

namespace {

// The line of /proc/net/raw whose inode is the socket's, or empty.
std::string raw_report_line(int descriptor)
{
    // Several raw sockets can have the same protocol and address, so the inode is what identifies
    // the line. The line is returned as a copy, not as a view into the report.
    stat_record status = {};
    REQUIRE_EQ(sys::fstat(descriptor, &status), 0);
    constexpr int INODE_COLUMN = 9;
    std::string_view text = file_text("/proc/net/raw");
    take_until(text, '\n'); // the header
    while (!text.empty()) {
        std::string_view line = take_until(text, '\n');
        if (parse_number(word_at(line, INODE_COLUMN)) == static_cast<long>(status.inode_number))
            return std::string{line};
    }
    return {};
}

} // namespace

// A bound raw socket takes only what comes to its address, and sends from it; it may not bind to
// an address that is not ours.
TEST_CASE(a_bound_raw_socket_hears_and_speaks_for_its_address)
{
    inet_nothing_left check;
    udp_socket bound(SOCK_RAW, UNUSED_PROTOCOL), sender(SOCK_RAW, UNUSED_PROTOCOL);
    bring_up_loopback(bound.descriptor);
    const inet_socket_address second = {.family = AF_INET,
                                        .port = {},
                                        .address = be32::from_host(0x7f000002), // 127.0.0.2
                                        .zero = {}};
    inet_socket_address elsewhere = second;
    elsewhere.address = be32::from_host(0x0a010203); // 10.1.2.3
    // An address that is one byte short is refused for its length, although the address itself
    // would be acceptable, as the bind below proves.
    CHECK_EQ(sys::bind(bound.descriptor, &second, sizeof second - 1), -EINVAL);
    CHECK_EQ(sys::bind(bound.descriptor, &elsewhere, sizeof elsewhere), -EADDRNOTAVAIL);
    REQUIRE_EQ(sys::bind(bound.descriptor, &second, sizeof second), 0);

    // Shown with its address and protocol, closed, and nothing queued.
    std::string line = raw_report_line(bound.descriptor);
    CHECK_EQ(std::string{word_at(line, 1)}, "0200007F:0063");
    CHECK_EQ(std::string{word_at(line, 2)}, "00000000:0000");
    CHECK_EQ(std::string{word_at(line, 3)}, "07");
    CHECK_EQ(std::string{word_at(line, 4)}, "00000000:00000000");

    inet_socket_address first = loopback(0);
    REQUIRE_EQ(sys::sendto(sender.descriptor, "1", 1, 0, &first, sizeof first), 1);
    REQUIRE_EQ(sys::sendto(sender.descriptor, "2", 1, 0, &second, sizeof second), 1);
    u8 seen[64] = {};
    REQUIRE_EQ(sys::recv(bound.descriptor, seen, sizeof seen, MSG_DONTWAIT),
               static_cast<long>(IP_HEADER + 1));
    CHECK_EQ(seen[IP_HEADER], '2', "only what came to its address");
    CHECK_EQ(sys::recv(bound.descriptor, seen, sizeof seen, MSG_DONTWAIT), -EAGAIN);

    // What it sends leaves from its address; the sender's socket hears it, and shows it queued.
    while (sys::recv(sender.descriptor, seen, sizeof seen, MSG_DONTWAIT) > 0)
        ;
    REQUIRE_EQ(sys::sendto(bound.descriptor, "3", 1, 0, &first, sizeof first), 1);
    CHECK(word_at(raw_report_line(sender.descriptor), 4) != "00000000:00000000", "queued");
    REQUIRE_EQ(sys::recv(sender.descriptor, seen, sizeof seen, MSG_DONTWAIT),
               static_cast<long>(IP_HEADER + 1));
    CHECK(memcmp(seen + 12, &second.address, 4) == 0, "the source is the bound address");
}
