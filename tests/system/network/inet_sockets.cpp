// AF_INET sockets through the system calls: creation, binding and automatic ports, the IP-level
// options, raw sockets' own options and what a socket says before any datagram arrives.
// @seconds 120

#include "abi/inet.h"
#include "abi/netdevice.h"
#include "abi/route.h"
#include "abi/sysctl.h"
#include "runtime/directory.h"
#include "support/harness.h"
#include "support/inet_accounting.h"

#include <algorithm>
#include <string.h>
#include <string>

namespace {

// The cases switch to this user inside a child, so the case itself keeps the administrator's
// rights for the steps that follow.
constexpr uid_t ordinary_user = 1000;
constexpr int IP_TOS = 1;
constexpr int IP_TTL = 2;
constexpr int IP_HDRINCL = 3;
constexpr int IP_ROUTER_ALERT = 5;
constexpr int IP_PMTU_DISCOVER = 10;
constexpr int IP_RECVERR = 11;
constexpr int IP_MTU = 14;
constexpr int IP_MULTICAST_IF = 32;
constexpr int IP_MULTICAST_TTL = 33;
constexpr int UNKNOWN_IP_OPTION = 99;
constexpr int SOL_RAW = 255;
constexpr int ICMP_FILTER = 1;
constexpr unsigned MSG_ERRQUEUE = 0x2000;
constexpr unsigned SIOCGSTAMP = 0x8906;
constexpr unsigned TIOCOUTQ = 0x7472;
// This is the low end of the range 1024 to 4999. Cases that change the range must put it back, or
// the ports expected from it shift.
constexpr u16 FIRST_AUTOMATIC_PORT = 1024;
constexpr u16 PRIVILEGED_PORT = 80;
constexpr u16 SOME_PORT = 7000;
// An IPv4 datagram's total length is a 16-bit field, so one byte more than this can never be sent.
constexpr size_t LONGEST_DATAGRAM = 65535;
constexpr const char* PORT_RANGE = "/proc/sys/net/ipv4/ip_local_port_range";

// Takes both numbers in host order and stores them in network order: 0x7f000001 becomes the bytes
// 127, 0, 0, 1.
inet_socket_address address(u32 host_address, u16 port)
{
    return {.family = AF_INET,
            .port = to_be16(port),
            .address = be32::from_host(host_address),
            .zero = {}};
}

// A datagram socket that closes with the case.
struct udp_socket : pinned {
    // The member initializer below opens the socket before this body runs, so a failed creation
    // shows here as a negative descriptor.
    udp_socket() { REQUIRE(descriptor >= 0, "socket: %d", descriptor); }
    ~udp_socket() { sys::close(descriptor); }

    // Returns the raw result, so a case can compare it with a negative error. Port 0 asks for an
    // automatic port and address 0 stands for any local address.
    long bind(u16 port, u32 host_address = 0) const
    {
        inet_socket_address name = address(host_address, port);
        return sys::bind(descriptor, &name, sizeof name);
    }

    // Asks the kernel instead of remembering what was passed to bind, which is the only way to
    // learn an automatic port. If the call fails, the zeroed name yields 0.
    u16 port() const
    {
        inet_socket_address name = {};
        int length = sizeof name;
        CHECK_EQ(sys::getsockname(descriptor, &name, &length), 0);
        return name.port.host();
    }

    int descriptor = static_cast<int>(sys::socket(AF_INET, SOCK_DGRAM, 0));
};

// A length below four passes only the first bytes of the value. On a little-endian machine a
// length of 1 passes the low byte, so 255 arrives as 0xff.
long set_ip(int descriptor, int name, int value, int length = sizeof(int))
{
    return sys::setsockopt(descriptor, IPPROTO_IP, name, &value, length);
}

// The length goes both ways: the caller sets the room and the kernel writes back what it copied.
// It must therefore be set again before each call. The value starts at 0, so bytes that a short
// answer leaves alone read as zero.
int get_ip(int descriptor, int name, int& length)
{
    int value = 0;
    REQUIRE_EQ(sys::getsockopt(descriptor, IPPROTO_IP, name, &value, &length), 0);
    return value;
}

} // namespace

// Nothing brings lo up but a program: until then 127.0.0.1 cannot be reached.
TEST_CASE(before_lo_is_up_nothing_is_reached)
{
    // Declared before the socket and therefore destroyed after it, when the socket is already
    // closed. Keep it the first declaration in a case.
    inet_nothing_left check;
    std::string_view log = kernel_log();
    constexpr std::string_view banner = "IP Protocols: ICMP, UDP, TCP\n";
    // The second search starts one character after the first match, so finding nothing there
    // proves that the banner occurs once.
    size_t first = log.find(banner);
    CHECK(first != std::string_view::npos && log.find(banner, first + 1) == std::string_view::npos,
          "the protocols are announced once");
    udp_socket sk;
    inet_socket_address loopback = address(INADDR_LOOPBACK.host(), SOME_PORT);
    // This answer holds only while lo is down. Cases that need loopback traffic bring it up
    // themselves with ifconfig.
    CHECK_EQ(sys::connect(sk.descriptor, &loopback, sizeof loopback), -ENETUNREACH);
}

// Addresses and routes are set by the administrator alone.
TEST_CASE(only_the_administrator_configures_the_network)
{
    inet_nothing_left check;
    constexpr unsigned SIOCSIFADDR = 0x8916, SIOCADDRT = 0x890b;
    udp_socket sk;
    // The socket is opened by the administrator and used by the child after it gives up its
    // identity, so the refusals come from the requests and not from opening the socket.
    CHECK_EQ(in_child([&] {
                 REQUIRE_EQ(sys::setuid(ordinary_user), 0);
                 ifreq request = {};
                 strcpy(request.name, "lo:1");
                 inet_socket_address alias = address(0xc0a80101, 0);
                 memcpy(&request.address, &alias, sizeof alias);
                 CHECK_EQ(sys::ioctl(sk.descriptor, SIOCSIFADDR, &request), -EACCES);
                 route_entry_record route = {};
                 route.destination = address(0x0a000000, 0);
                 route.mask = address(0xff000000, 0);
                 route.flags = RTF_UP;
                 // The two refusals carry different errors: -EACCES for setting an address and
                 // -EPERM for adding a route.
                 CHECK_EQ(sys::ioctl(sk.descriptor, SIOCADDRT, &route), -EPERM);
             }),
             0);
}

TEST_CASE(creation_checks_type_protocol_and_privilege)
{
    inet_nothing_left check;
    // A type that exists but does not go with the protocol gives -EPROTONOSUPPORT. A type the
    // family does not offer at all gives -ESOCKTNOSUPPORT.
    struct {
        int type;
        int protocol;
        long result;
    } const cases[] = {
        {SOCK_DGRAM, IPPROTO_TCP, -EPROTONOSUPPORT},
        {SOCK_RAW, 0, -EPROTONOSUPPORT},
        {SOCK_SEQPACKET, 0, -ESOCKTNOSUPPORT},
        {SOCK_PACKET, 0, -ESOCKTNOSUPPORT}, // no packet family
    };
    for (const auto& each : cases)
        CHECK_EQ(sys::socket(AF_INET, each.type, each.protocol), each.result, "type %d protocol %d",
                 each.type, each.protocol);

    // Internet sockets come one at a time.
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        // Both ends start at -1, so a refused call that still wrote a descriptor would be noticed.
        int ends[2] = {-1, -1};
        CHECK_EQ(sys::socketpair(AF_INET, type, 0, ends), -EOPNOTSUPP, "type %d", type);
        CHECK(ends[0] == -1 && ends[1] == -1, "type %d", type);
    }

    for (int protocol : {0, IPPROTO_UDP}) {
        long made = sys::socket(AF_INET, SOCK_DGRAM, protocol);
        CHECK(made >= 0, "datagram, protocol %d: %ld", protocol, made);
        sys::close(made);
    }
    CHECK_EQ(in_child([] {
                 REQUIRE_EQ(sys::setuid(ordinary_user), 0);
                 CHECK_EQ(sys::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), -EPERM);
                 // The administrator gets -EPROTONOSUPPORT for these same arguments in the table
                 // above, so the privilege is checked before the protocol.
                 CHECK_EQ(sys::socket(AF_INET, SOCK_RAW, 0), -EPERM);
             }),
             0);
}

TEST_CASE(automatic_ports_count_up_and_the_name_is_cut_to_the_room)
{
    inet_nothing_left check;
    udp_socket first, second;
    // The order of the two binds decides the numbers: the first takes 1024 and the second 1025.
    // Both sockets stay open, so the third below must move on to 1026.
    CHECK_EQ(first.bind(0), 0);
    CHECK_EQ(second.bind(0), 0);
    CHECK_EQ(first.port(), FIRST_AUTOMATIC_PORT);
    CHECK_EQ(second.port(), FIRST_AUTOMATIC_PORT + 1);

    // A socket that sends before binding is given the next port.
    udp_socket third;
    inet_socket_address nowhere = address(0x7f000001, SOME_PORT);
    // The result is ignored on purpose, because the datagram may have nowhere to go. Only the port
    // taken on the way matters, and it is kept even when the send fails.
    sys::sendto(third.descriptor, "x", 1, 0, &nowhere, sizeof nowhere);
    CHECK_EQ(third.port(), FIRST_AUTOMATIC_PORT + 2);

    u8 name[sizeof(inet_socket_address)] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
    // With room for four bytes, the family and the port are copied and the address, which starts
    // at byte 4, is not. The length returned is still that of the whole name, which tells the
    // caller that it was cut.
    int length = sizeof(u32);
    CHECK_EQ(sys::getsockname(first.descriptor, name, &length), 0);
    CHECK_EQ(length, static_cast<int>(sizeof(inet_socket_address)));
    CHECK_EQ(load_unaligned<u16>(name), AF_INET);
    CHECK_EQ(name[4], 0xee, "only 4 bytes are copied");
}

TEST_CASE(bind_refuses_what_it_may_not_take)
{
    inet_nothing_left check;
    udp_socket one, other;
    CHECK_EQ(one.bind(SOME_PORT), 0);
    // The new port is free, so the refusal comes from the socket being bound already.
    CHECK_EQ(one.bind(SOME_PORT + 1), -EINVAL);
    CHECK_EQ(other.bind(SOME_PORT), -EADDRINUSE);
    CHECK_EQ(other.bind(SOME_PORT, 0x0a000001), -EADDRNOTAVAIL);
    // A refused bind leaves no address behind.
    CHECK_EQ(other.bind(SOME_PORT, 0xffffffff), -EADDRINUSE);
    inet_socket_address name = {};
    int length = sizeof name;
    CHECK_EQ(sys::getsockname(other.descriptor, &name, &length), 0);
    CHECK_EQ(name.address.host(), 0u);

    // The other socket is still unbound after its refusals, so this bind is judged by the
    // privilege that ports below 1024 need.
    CHECK_EQ(in_child([&] {
                 REQUIRE_EQ(sys::setuid(ordinary_user), 0);
                 CHECK_EQ(other.bind(PRIVILEGED_PORT), -EACCES);
             }),
             0);

    // Both sides asking for reuse may share a port.
    udp_socket shared_one, shared_other;
    int on = 1;
    // Both flags are set before either bind. Without them, the same pair of binds on SOME_PORT was
    // refused above with -EADDRINUSE.
    for (int descriptor : {shared_one.descriptor, shared_other.descriptor})
        REQUIRE_EQ(sys::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    CHECK_EQ(shared_one.bind(SOME_PORT + 2), 0);
    CHECK_EQ(shared_other.bind(SOME_PORT + 2), 0);
}

TEST_CASE(a_narrow_port_range_is_searched_to_its_end_and_a_bad_one_refused)
{
    inet_nothing_left check;
    // The three refused ranges run backwards, start at zero, and end above 65535. The read after
    // them shows that none changed the setting, not even in part.
    CHECK_EQ(write_file(PORT_RANGE, "5000 4000\n"), -EINVAL);
    CHECK_EQ(write_file(PORT_RANGE, "0 4000\n"), -EINVAL);
    CHECK_EQ(write_file(PORT_RANGE, "3000 70000\n"), -EINVAL);
    CHECK_CONTAINS(file_text(PORT_RANGE), "1024\t4999");

    REQUIRE_EQ(write_file(PORT_RANGE, "2000 2001\n"), 0);
    {
        // Three sockets compete for two ports. The last gets -EAGAIN, which sets an exhausted
        // range apart from the -EADDRINUSE of a port asked for by number.
        udp_socket first, second, third;
        CHECK_EQ(first.bind(0), 0);
        CHECK_EQ(second.bind(0), 0);
        CHECK_EQ(third.bind(0), -EAGAIN);
        // The sum is compared because the order within the range does not matter here: 2000 and
        // 2001 give 4001 either way round.
        CHECK_EQ(first.port() + second.port(), 2000 + 2001);
    }
    // The range belongs to the whole system, so it is restored, and only after the inner scope has
    // closed its sockets.
    REQUIRE_EQ(write_file(PORT_RANGE, "1024 4999\n"), 0);
}

// The call reads and sets the range as two integers, and refuses a range the file refuses.
TEST_CASE(the_port_range_is_set_through_the_call_as_through_the_file)
{
    inet_nothing_left check;
    int name[] = {3, 5, 56}; // net, ipv4, ip_local_port_range
    // Either pointer may be null. Without an old range no length pointer is passed, and without a
    // new range the new length is 0, so one helper can do a pure read or a pure write.
    auto call = [&](int* old_range, int* new_range) {
        size_t old_length = sizeof(int[2]);
        sysctl_arguments arguments = {.name = address_of(name),
                                      .name_length = 3,
                                      .old_value = address_of(old_range),
                                      .old_length = old_range ? address_of(&old_length) : 0,
                                      .new_value = address_of(new_range),
                                      .new_length = new_range ? sizeof(int[2]) : 0};
        long result = sys::sysctl(&arguments);
        // The length is also an output, so a successful read must report the size of both
        // integers. A pure write has nothing to verify here.
        if (old_range && result == 0)
            CHECK_EQ(old_length, sizeof(int[2]));
        return result;
    };
    int range[2] = {};
    REQUIRE_EQ(call(range, nullptr), 0);
    CHECK(range[0] == 1024 && range[1] == 4999, "%d %d", range[0], range[1]);

    int backwards[2] = {3001, 3000};
    CHECK_EQ(call(nullptr, backwards), -EINVAL);
    // Equal bounds are a valid range of exactly one port. The first socket gets 3000 and the next
    // one finds nothing left.
    int narrow[2] = {3000, 3000};
    REQUIRE_EQ(call(nullptr, narrow), 0);
    CHECK_CONTAINS(file_text(PORT_RANGE), "3000\t3000");
    {
        udp_socket only, none;
        CHECK_EQ(only.bind(0), 0);
        CHECK_EQ(only.port(), 3000);
        CHECK_EQ(none.bind(0), -EAGAIN);
    }
    // This array still holds the bounds read at the start, so writing it back restores 1024 and
    // 4999.
    REQUIRE_EQ(call(nullptr, range), 0);
    CHECK_CONTAINS(file_text(PORT_RANGE), "1024\t4999");
}

// The counters of TCP's extensions, none of which this system has cause to count, and a window of
// the text read from an offset.
TEST_CASE(netstat_shows_the_tcp_extension_counters)
{
    constexpr std::string_view NETSTAT =
        "TcpExt: SyncookiesSent SyncookiesRecv SyncookiesFailed EmbryonicRsts PruneCalled "
        "RcvPruned OfoPruned OutOfWindowIcmps LockDroppedIcmps\nTcpExt: 0 0 0 0 0 0 0 0 0\n";
    CHECK_EQ(file_text("/proc/net/netstat"), NETSTAT);
    // The prefix "TcpExt: " is 8 characters long and "SyncookiesSent" is 14, so the window covers
    // exactly the first counter's name.
    constexpr size_t OFFSET = 8, WINDOW = 14;
    descriptor report{sys::open("/proc/net/netstat", O_RDONLY)};
    char piece[WINDOW] = {};
    REQUIRE_EQ(sys::lseek(report, OFFSET, 0), static_cast<long>(OFFSET));
    CHECK_EQ(sys::read(report, piece, WINDOW), static_cast<long>(WINDOW));
    CHECK_EQ(std::string_view(piece, WINDOW), NETSTAT.substr(OFFSET, WINDOW));
    // A read that starts exactly at the end of the text must return 0, the end of the file, and
    // not an error.
    REQUIRE_EQ(sys::lseek(report, NETSTAT.size(), 0), static_cast<long>(NETSTAT.size()));
    CHECK_EQ(sys::read(report, piece, WINDOW), 0);

    // AF_INET's reports were registered raw, snmp, netstat, sockstat, tcp, udp; /proc lists the
    // newest first.
    auto listed = list_directory("/proc/net");
    REQUIRE(listed.has_value());
    std::string names;
    // Other entries may stand in the directory too, so only these six are picked out. They are
    // joined in the order listed, which makes one comparison check both presence and order.
    for (const std::string& name : *listed)
        if (name == "raw" || name == "snmp" || name == "netstat" || name == "sockstat" ||
            name == "tcp" || name == "udp")
            names += name + " ";
    CHECK_EQ(names, "udp tcp sockstat netstat snmp raw ");
}

// Without a handler the three RARP requests ask for the "rarp" module, then fall through to the
// interface requests, which know none of them.
TEST_CASE(rarp_requests_ask_for_their_module_and_are_refused_without_it)
{
    constexpr const char* MODULE_LOADER = "/proc/sys/kernel/modprobe";
    constexpr const char* RECORDER = "/tmp/record-requests";
    // The loader's path is a system-wide setting. It is copied before being replaced, so that it
    // can be put back once the requests are made.
    std::string loader{file_text(MODULE_LOADER)};
    REQUIRE_EQ(write_file(RECORDER, "#!/bin/sh\necho $* >> /tmp/rarp-requested\n", 0755), 0);
    REQUIRE_EQ(write_file(MODULE_LOADER, RECORDER), 0);
    descriptor sock{sys::socket(AF_INET, SOCK_DGRAM, 0)};
    REQUIRE(sock >= 0);
    ifreq request = {};
    strcpy(request.name, "lo");
    // A readable request reaches the interface code and is refused as unknown, while a bad pointer
    // fails when the request is copied in. The different errors show how far each call got.
    for (unsigned command : {0x8960U, 0x8961U, 0x8962U}) {
        CHECK_EQ(sys::ioctl(sock, command, &request), -EINVAL, "%#x", command);
        CHECK_EQ(sys::ioctl(sock, command, bad_pointer()), -EFAULT, "%#x", command);
    }
    REQUIRE_EQ(write_file(MODULE_LOADER, loader.c_str()), 0);
    // The file may hold several lines, and a single one ending in "rarp" is enough to pass.
    CHECK_CONTAINS(file_text("/tmp/rarp-requested"), "rarp\n");
}

TEST_CASE(sending_checks_its_arguments)
{
    inet_nothing_left check;
    udp_socket sender;
    // The buffer is static because 65536 bytes are too much to put on a stack lightly. One byte
    // above the limit is enough for -EMSGSIZE.
    static char big[LONGEST_DATAGRAM + 1];
    inet_socket_address to = address(0x7f000001, SOME_PORT);
    CHECK_EQ(sys::sendto(sender.descriptor, big, sizeof big, 0, &to, sizeof to), -EMSGSIZE);
    // Out-of-band data is something a datagram socket does not support, while MSG_PEEK makes no
    // sense for sending. Hence two different errors.
    CHECK_EQ(sys::sendto(sender.descriptor, "x", 1, MSG_OOB, &to, sizeof to), -EOPNOTSUPP);
    CHECK_EQ(sys::sendto(sender.descriptor, "x", 1, MSG_PEEK, &to, sizeof to), -EINVAL);
    CHECK_EQ(sys::send(sender.descriptor, "x", 1, 0), -ENOTCONN);
    inet_socket_address no_port = address(0x7f000001, 0);
    CHECK_EQ(sys::sendto(sender.descriptor, "x", 1, 0, &no_port, sizeof no_port), -EINVAL);

    // The zeroed family is AF_UNSPEC, which asks connect to drop the peer. That succeeds even on a
    // socket that never had one.
    inet_socket_address unspecified = {};
    CHECK_EQ(sys::connect(sender.descriptor, &unspecified, sizeof unspecified), 0);
    socket_address other_family = {.family = AF_UNIX, .data = {}};
    CHECK_EQ(sys::connect(sender.descriptor, &other_family, sizeof other_family), -EAFNOSUPPORT);
    // The address is valid but its length is one byte short, so the length alone causes the
    // refusal.
    CHECK_EQ(sys::connect(sender.descriptor, &to, sizeof to - 1), -EINVAL);
    inet_socket_address peer = {};
    int length = sizeof peer;
    // No peer may remain after the connects above, neither from the one that succeeded nor from
    // the two refused.
    CHECK_EQ(sys::getpeername(sender.descriptor, &peer, &length), -ENOTCONN);
}

TEST_CASE(an_empty_socket_has_nothing_to_read)
{
    inet_nothing_left check;
    udp_socket reader;
    char byte;
    CHECK_EQ(sys::recv(reader.descriptor, &byte, 1, MSG_DONTWAIT), -EAGAIN);
    // No MSG_DONTWAIT is passed here: reading the error queue returns at once when it is empty,
    // where an ordinary read would wait.
    CHECK_EQ(sys::recv(reader.descriptor, &byte, 1, MSG_ERRQUEUE), -EAGAIN);

    // Starting at -1 makes sure that the 0 seen below was written by the call.
    int count = -1;
    CHECK_EQ(sys::ioctl(reader.descriptor, FIONREAD, address_of(&count)), 0);
    CHECK_EQ(count, 0);
    CHECK_EQ(sys::ioctl(reader.descriptor, TIOCOUTQ, address_of(&count)), 0);
    CHECK(count > 0, "send space %d", count);
    time_value stamp;
    // The stamp belongs to the last datagram received. None has arrived, so there is nothing to
    // report.
    CHECK_EQ(sys::ioctl(reader.descriptor, SIOCGSTAMP, address_of(&stamp)), -ENOENT);
    CHECK_EQ(sys::ioctl(reader.descriptor, FIONREAD, 0), -EFAULT);
}

TEST_CASE(ip_options_check_their_values)
{
    inet_nothing_left check;
    udp_socket sk;
    int d = sk.descriptor;
    CHECK_EQ(set_ip(d, IP_TOS, 0x10), 0);
    // This differs from the accepted 0x10 only in the lowest bit, which is not one a program may
    // set.
    CHECK_EQ(set_ip(d, IP_TOS, 0x11), -EINVAL);
    CHECK_EQ(in_child([&] {
                 REQUIRE_EQ(sys::setuid(ordinary_user), 0);
                 // The top three bits of 0xa0 hold precedence 5, which needs privilege. The same
                 // call on the same socket succeeds for the administrator just below.
                 CHECK_EQ(set_ip(d, IP_TOS, 0xa0), -EPERM);
             }),
             0);
    CHECK_EQ(set_ip(d, IP_TOS, 0xa0), 0);
    int length = sizeof(int);
    CHECK_EQ(get_ip(d, IP_TOS, length), 0xa0);
    CHECK_EQ(length, 4);

    // A value of -1 returns the socket to the system's default of 64. Explicit values run from 1
    // to 255, so both 0 and 256 are refused.
    CHECK_EQ(set_ip(d, IP_TTL, -1), 0);
    length = sizeof(int);
    CHECK_EQ(get_ip(d, IP_TTL, length), 64);
    CHECK_EQ(set_ip(d, IP_TTL, 0), -EINVAL);
    CHECK_EQ(set_ip(d, IP_TTL, 256), -EINVAL);
    CHECK_EQ(set_ip(d, IP_TTL, 255, 1), 0);
    // With one byte of room only the low byte is filled in, so the value is masked before it is
    // compared.
    length = 1;
    CHECK_EQ(get_ip(d, IP_TTL, length) & 0xff, 255);
    CHECK_EQ(length, 1);

    CHECK_EQ(set_ip(d, IP_PMTU_DISCOVER, 3), -EINVAL);
    CHECK_EQ(set_ip(d, IP_PMTU_DISCOVER, 2), 0);
    CHECK_EQ(set_ip(d, IP_MULTICAST_TTL, 256), -EINVAL);
    // For multicast, -1 also means the default, but that default is 1 and not the 64 of ordinary
    // datagrams.
    CHECK_EQ(set_ip(d, IP_MULTICAST_TTL, -1), 0);
    length = sizeof(int);
    CHECK_EQ(get_ip(d, IP_MULTICAST_TTL, length), 1);
    CHECK_EQ(set_ip(d, IP_RECVERR, 1), 0);
    length = sizeof(int);
    CHECK_EQ(get_ip(d, IP_RECVERR, length), 1);

    // Only raw sockets know this option, so a datagram socket answers as it does for an option
    // that does not exist. A raw socket accepts it in the next case.
    CHECK_EQ(set_ip(d, IP_HDRINCL, 1), -ENOPROTOOPT);
    CHECK_EQ(set_ip(d, UNKNOWN_IP_OPTION, 1), -ENOPROTOOPT);
    CHECK_EQ(set_ip(d, IP_ROUTER_ALERT, 1), -EINVAL);
    int value = 0;
    length = sizeof value;
    // The path MTU comes from the route of a connected socket. Without a peer there is no route to
    // ask.
    CHECK_EQ(sys::getsockopt(d, IPPROTO_IP, IP_MTU, &value, &length), -ENOTCONN);
    CHECK_EQ(sys::getsockopt(d, IPPROTO_UDP, IP_TTL, &value, &length), -EOPNOTSUPP);

    // All bits are set beforehand, so the 0 expected below must have been written by the call.
    u32 group = 0xffffffff;
    length = sizeof group;
    CHECK_EQ(sys::getsockopt(d, IPPROTO_IP, IP_MULTICAST_IF, &group, &length), 0);
    CHECK_EQ(group, 0U);
    CHECK_EQ(length, 4);

    // A negative length reads no option bytes, and says so.
    constexpr int IP_OPTIONS = 4;
    // The value 1 is the no-operation option. Four of them fill one 32-bit word, so no padding is
    // added and the length read back is 4.
    constexpr u8 no_operations[] = {1, 1, 1, 1};
    REQUIRE_EQ(sys::setsockopt(d, IPPROTO_IP, IP_OPTIONS, no_operations, sizeof no_operations), 0);
    u8 options[sizeof no_operations] = {};
    length = -1;
    CHECK_EQ(sys::getsockopt(d, IPPROTO_IP, IP_OPTIONS, options, &length), 0);
    CHECK_EQ(length, 0);
    // Reading again with real room shows that the options are still set, so the 0 above came from
    // the negative length and not from their absence.
    length = sizeof options;
    CHECK_EQ(sys::getsockopt(d, IPPROTO_IP, IP_OPTIONS, options, &length), 0);
    CHECK_EQ(length, static_cast<int>(sizeof no_operations));
}

TEST_CASE(raw_sockets_filter_icmp_types_and_join_the_router_alert_list_once)
{
    inet_nothing_left check;
    int icmp = static_cast<int>(sys::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
    int udp = static_cast<int>(sys::socket(AF_INET, SOCK_RAW, IPPROTO_UDP));
    int whole = static_cast<int>(sys::socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
    REQUIRE(icmp >= 0 && udp >= 0 && whole >= 0);

    // Each bit stands for one ICMP type, so this blocks type 8, the echo request.
    u32 filter = 1U << 8;
    CHECK_EQ(sys::setsockopt(icmp, SOL_RAW, ICMP_FILTER, &filter, sizeof filter), 0);
    // The room is twice the filter's size, so the returned length of 4 shows that the kernel
    // reports the bytes it copied and not the room it was given.
    u32 read_back[2] = {};
    int length = sizeof read_back;
    CHECK_EQ(sys::getsockopt(icmp, SOL_RAW, ICMP_FILTER, read_back, &length), 0);
    CHECK_EQ(length, 4);
    CHECK_EQ(read_back[0], filter);
    CHECK_EQ(sys::setsockopt(udp, SOL_RAW, ICMP_FILTER, &filter, sizeof filter), -EOPNOTSUPP);
    CHECK_EQ(sys::setsockopt(icmp, SOL_RAW, 2, &filter, sizeof filter), -ENOPROTOOPT);

    length = sizeof(int);
    // Nothing has set the option on this socket: IPPROTO_RAW turns it on at creation. The UDP one
    // has to ask for it.
    CHECK_EQ(get_ip(whole, IP_HDRINCL, length), 1);
    CHECK_EQ(set_ip(udp, IP_HDRINCL, 1), 0);

    // These four calls depend on their order. The first joins, the second finds the socket already
    // on the list, the third leaves, and the fourth finds nothing to leave.
    CHECK_EQ(set_ip(icmp, IP_ROUTER_ALERT, 1), 0);
    CHECK_EQ(set_ip(icmp, IP_ROUTER_ALERT, 1), -EADDRINUSE);
    CHECK_EQ(set_ip(icmp, IP_ROUTER_ALERT, 0), 0);
    CHECK_EQ(set_ip(icmp, IP_ROUTER_ALERT, 0), -ENOBUFS);
    CHECK_EQ(set_ip(whole, IP_ROUTER_ALERT, 1), -EINVAL);
    CHECK_EQ(set_ip(udp, IP_ROUTER_ALERT, 1), 0); // left by the close

    inet_socket_address to = address(0x7f000001, 0);
    CHECK_EQ(sys::sendto(icmp, "x", 1, MSG_OOB, &to, sizeof to), -EOPNOTSUPP);
    // An unconnected raw socket without a destination gives -EINVAL, where a datagram socket gives
    // -ENOTCONN.
    CHECK_EQ(sys::send(icmp, "x", 1, 0), -EINVAL);
    to.family = AF_UNIX;
    CHECK_EQ(sys::sendto(icmp, "x", 1, 0, &to, sizeof to), -EINVAL);

    for (int descriptor : {icmp, udp, whole})
        sys::close(descriptor);
}

TEST_CASE(the_ipv4_sysctl_rows_hold_their_values)
{
    inet_nothing_left check;
    constexpr const char* ROWS = "/proc/sys/net/ipv4/";
    // The forwarding and port range rows are also written by other cases, so these values hold
    // only if each of them restores what it changed.
    struct {
        const char* name;
        const char* value;
    } const rows[] = {
        {"ip_default_ttl", "64\n"},
        {"ip_forward", "0\n"},
        {"ipfrag_time", "30\n"},
        {"ip_local_port_range", "1024\t4999\n"},
        {"icmp_destunreach_rate", "100\n"},
        {"icmp_echoreply_rate", "0\n"},
        {"ip_dynaddr", "0\n"},
    };
    for (const auto& row : rows) {
        std::string path = std::string(ROWS) + row.name;
        CHECK_EQ(file_text(path.c_str()), row.value, "%s", row.name);
    }

    // The retry limit refuses a value above 255 through the call as through the file.
    int name[] = {3, 5, 47}; // net, ipv4, tcp_retries1
    for (int value : {300, 200}) {
        sysctl_arguments call = {.name = address_of(name),
                                 .name_length = 3,
                                 .new_value = address_of(&value),
                                 .new_length = sizeof value};
        // 300 is refused and 200 is taken, so the file must show 200 afterwards. The write of 7
        // that follows keeps this value from outlasting the case.
        CHECK_EQ(sys::sysctl(&call), value > 255 ? -EINVAL : 0, "%d", value);
    }
    CHECK_EQ(file_text((std::string(ROWS) + "tcp_retries1").c_str()), "200\n");
    REQUIRE_EQ(write_file((std::string(ROWS) + "tcp_retries1").c_str(), "7\n"), 0);

    // A negative reassembly threshold is not taken.
    std::string low = std::string(ROWS) + "ipfrag_low_thresh";
    std::string before{file_text(low.c_str())};
    // The result of the write is not checked. What counts is that the threshold reads the same as
    // before.
    write_file(low.c_str(), "-1\n");
    CHECK_EQ(file_text(low.c_str()), before);

    // Forwarding shows in the first figure of the IP counters: 1 on, 2 off.
    auto forwarding = [] {
        std::string_view snmp = file_text("/proc/net/snmp");
        size_t figures = snmp.find("Ip:", snmp.find("Ip:") + 1);
        return snmp.substr(figures + 4, 1);
    };
    REQUIRE_EQ(write_file((std::string(ROWS) + "ip_forward").c_str(), "1\n"), 0);
    CHECK_EQ(forwarding(), std::string_view{"1"});
    REQUIRE_EQ(write_file((std::string(ROWS) + "ip_forward").c_str(), "0\n"), 0);
    CHECK_EQ(forwarding(), std::string_view{"2"});
}

// Options that a connection takes on come out of its segments' room: none grows past the path.
TEST_CASE(options_on_a_connection_keep_its_segments_within_the_path)
{
    inet_nothing_left check;
    constexpr int IP_OPTIONS = 4;
    constexpr u16 port = 6100;
    constexpr long LOOPBACK_MTU = 3924;
    // Three times the MTU forces several segments, of which at least some are filled to their
    // limit.
    constexpr size_t DATA = 3 * LOOPBACK_MTU;
    constexpr u8 record_route[] = {1, 7, 7, 4, 0, 0, 0, 0}; // a no-operation, then one slot
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    // The raw socket is opened before the connection exists and receives copies of its segments
    // with their IP headers, so the lengths it reads can be compared directly with the MTU.
    descriptor watcher{sys::socket(AF_INET, SOCK_RAW, IPPROTO_TCP)};
    descriptor listener{sys::socket(AF_INET, SOCK_STREAM, 0)};
    descriptor client{sys::socket(AF_INET, SOCK_STREAM, 0)};
    REQUIRE(watcher >= 0 && listener >= 0 && client >= 0);
    inet_socket_address name = address(INADDR_LOOPBACK.host(), port);
    REQUIRE_EQ(sys::bind(listener, &name, sizeof name), 0);
    REQUIRE_EQ(sys::listen(listener, 1), 0);
    REQUIRE_EQ(sys::connect(client, &name, sizeof name), 0);
    descriptor server{sys::accept(listener, nullptr, nullptr)};
    REQUIRE(server >= 0);

    // The options are set after the handshake, when a segment size is already in use, so that size
    // has to shrink. Eight option bytes make the IP header 28 bytes long, and with a 20-byte TCP
    // header at most 3876 of the 3924 bytes are left.
    REQUIRE_EQ(sys::setsockopt(client, IPPROTO_IP, IP_OPTIONS, record_route, sizeof record_route),
               0);
    static u8 data[DATA];
    REQUIRE_EQ(sys::write(client, data, DATA), static_cast<long>(DATA));
    // A stream may deliver the data in pieces of any size. Each read reuses the start of the
    // buffer, since only the count matters, and asks for no more than is still due.
    for (size_t got = 0; got < DATA;) {
        long piece = sys::read(server, data, DATA - got);
        REQUIRE(piece > 0, "%ld", piece);
        got += static_cast<size_t>(piece);
    }
    long longest = 0;
    // Room for twice the MTU lets an oversized datagram show its real length, where a tighter
    // buffer would cut it and hide the excess.
    static u8 seen[2 * LOOPBACK_MTU];
    for (long length; (length = sys::recv(watcher, seen, sizeof seen, MSG_DONTWAIT)) > 0;)
        longest = std::max(longest, length);
    // The upper bound is the rule under test. The lower one, 3860, shows that the watcher saw full
    // segments, since small ones alone would meet the upper bound trivially.
    CHECK_RANGE(longest, LOOPBACK_MTU - 64, LOOPBACK_MTU);
}

// Routes through lo that never leave the guest: the narrower decides a connection's path MTU, and
// the report's lines are each 128 bytes wherever a read starts.
TEST_CASE(routes_decide_the_path_and_show_a_line_each)
{
    inet_nothing_left check;
    constexpr unsigned SIOCADDRT = 0x890b, SIOCDELRT = 0x890c;
    constexpr size_t LINE = 128;
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    udp_socket sk;
    static const char device[] = "lo";
    auto route = [&](u32 destination, u32 mask, u32 mtu) {
        route_entry_record record = {};
        record.destination = address(destination, 0);
        record.mask = address(mask, 0);
        record.flags = static_cast<u16>(RTF_UP | (mtu ? RTF_MTU : 0));
        record.device_name = address_of(device);
        record.mtu = mtu;
        return record;
    };
    route_entry_record wide = route(0x0a000000, 0xff000000, 1500);
    route_entry_record narrow = route(0x0a010000, 0xffff0000, 576);
    REQUIRE_EQ(sys::ioctl(sk.descriptor, SIOCADDRT, &wide), 0);
    REQUIRE_EQ(sys::ioctl(sk.descriptor, SIOCADDRT, &narrow), 0);
    CHECK_EQ(sys::ioctl(sk.descriptor, SIOCADDRT, &narrow), -EEXIST);

    const struct {
        u32 to;
        long mtu;
    } paths[] = {{0x0a010203, 576}, {0x0a020001, 1500}, {0x0b000001, -ENETUNREACH}};
    for (const auto& path : paths) {
        udp_socket connected;
        REQUIRE_EQ(connected.bind(0, INADDR_LOOPBACK.host()), 0);
        inet_socket_address to = address(path.to, SOME_PORT);
        long connect_result = sys::connect(connected.descriptor, &to, sizeof to);
        if (path.mtu < 0) {
            CHECK_EQ(connect_result, path.mtu, "%#x", path.to);
            continue;
        }
        REQUIRE_EQ(connect_result, 0, "%#x", path.to);
        int length = sizeof(int);
        CHECK_EQ(get_ip(connected.descriptor, IP_MTU, length), path.mtu, "%#x", path.to);
    }

    descriptor report{sys::open("/proc/net/route", O_RDONLY)};
    char line[LINE + 1] = {};
    // Reading one line's length at offset 128 skips the heading and yields the first route whole.
    CHECK_EQ(sys::pread(report, line, LINE, LINE), static_cast<long>(LINE));
    // The address is printed as a little-endian word, so the bytes 10, 1, 0, 0 appear as 0000010A.
    // With "lo" and the tab that makes 11 characters.
    CHECK_EQ(std::string_view(line, 11), std::string_view{"lo\t0000010A"}, "the /16 comes first");
    CHECK_EQ(line[LINE - 1], '\n');

    // Removing a route twice gives -ESRCH the second time. Both routes are taken out, so that the
    // table is left as it was found.
    CHECK_EQ(sys::ioctl(sk.descriptor, SIOCDELRT, &narrow), 0);
    CHECK_EQ(sys::ioctl(sk.descriptor, SIOCDELRT, &narrow), -ESRCH);
    CHECK_EQ(sys::ioctl(sk.descriptor, SIOCDELRT, &wide), 0);
}

TEST_CASE(the_system_call_switches_forwarding_and_flushes_as_the_files_do)
{
    inet_nothing_left check;
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    // The path's length is the depth of the name, so the same helper reaches entries at any level.
    // The array behind the list lives until the call returns, which is long enough for its address
    // to be used.
    auto write_number = [](std::initializer_list<int> path, int value) {
        sysctl_arguments call = {.name = address_of(std::data(path)),
                                 .name_length = static_cast<int>(path.size()),
                                 .new_value = address_of(&value),
                                 .new_length = sizeof value};
        return sys::sysctl(&call);
    };
    constexpr int net = 3, ipv4 = 5, ip_forward = 8, route = 18, flush = 1;
    // Switching on comes first and off second, so the loop ends with forwarding off again.
    for (int on : {1, 0}) {
        CHECK_EQ(write_number({net, ipv4, ip_forward}, on), 0);
        CHECK_EQ(file_text("/proc/sys/net/ipv4/conf/lo/forwarding"), on ? "1\n" : "0\n");
        // This setting moves the opposite way: a machine that forwards is a router and does not
        // take redirects from others.
        CHECK_EQ(file_text("/proc/sys/net/ipv4/conf/all/accept_redirects"), on ? "0\n" : "1\n");
        CHECK_CONTAINS(file_text("/proc/net/snmp"), on ? "\nIp: 1 " : "\nIp: 2 ");
    }

    udp_socket sender, receiver;
    inet_socket_address to = address(0x7f000001, SOME_PORT);
    REQUIRE_EQ(sys::bind(receiver.descriptor, &to, sizeof to), 0); // nothing comes back refused
    auto cached = [&] {
        CHECK_EQ(sys::sendto(sender.descriptor, "x", 1, 0, &to, sizeof to), 1);
        return file_text("/proc/net/rt_cache").contains("\t0100007F\t");
    };
    CHECK(cached());
    CHECK_EQ(write_number({net, ipv4, route, flush}, 0), 0);
    // The file is read directly, because cached() would send again and bring back the entry that
    // the flush has just removed.
    CHECK(!file_text("/proc/net/rt_cache").contains("\t0100007F\t"));

    // The switches of the conf directory: "all" reaches every device as ip_forward does, and a
    // device's own takes the cached routes away, so that they are made anew by the new setting.
    constexpr unsigned SIOCGIFINDEX = 0x8933;
    ifreq request = {};
    strcpy(request.name, "lo");
    // The index comes back in the request's value and serves below as the part of the name that
    // selects lo's own settings.
    REQUIRE_EQ(sys::ioctl(sender.descriptor, SIOCGIFINDEX, &request), 0);
    constexpr int conf = 16, all = -2, forwarding = 1;
    for (int on : {1, 0}) {
        CHECK_EQ(write_number({net, ipv4, conf, all, forwarding}, on), 0);
        CHECK_EQ(file_text("/proc/sys/net/ipv4/conf/lo/forwarding"), on ? "1\n" : "0\n");
        CHECK_CONTAINS(file_text("/proc/net/snmp"), on ? "\nIp: 1 " : "\nIp: 2 ");
    }
    for (int on : {1, 0}) {
        // Each turn fills the cache again, since the previous switch emptied it. Without an entry
        // to lose, the last check of the turn would prove nothing.
        REQUIRE(cached());
        CHECK_EQ(write_number({net, ipv4, conf, request.value, forwarding}, on), 0);
        CHECK_EQ(file_text("/proc/sys/net/ipv4/conf/lo/forwarding"), on ? "1\n" : "0\n");
        // The value starts at -1, which is neither setting, so a call that reported success
        // without writing would be caught.
        int name[] = {net, ipv4, conf, request.value, forwarding}, read = -1;
        size_t read_length = sizeof read;
        sysctl_arguments reading = {.name = address_of(name),
                                    .name_length = std::size(name),
                                    .old_value = address_of(&read),
                                    .old_length = address_of(&read_length)};
        CHECK_EQ(sys::sysctl(&reading), 0);
        CHECK_EQ(read, on, "read back through the call");
        CHECK(!file_text("/proc/net/rt_cache").contains("\t0100007F\t"), "lo's switch %d", on);
    }
}
