// What UDP over lo costs: a small datagram to another process and back, and a large one cut into
// fragments.

#include "abi/inet.h"
#include "abi/netdevice.h"
#include "support/cost.h"
#include "support/harness.h"

#include <string.h>

namespace {

// Times UDP over lo: a 64-byte datagram echoed by another process, then a 32000-byte one sent to
// the sender's own socket at two MTU values. The sockets are bound to ports chosen by the kernel
// before the echo is spawned, since each side has to know the other's port. The echo is gone
// before the large datagrams start.
constexpr unsigned SIOCSIFFLAGS = 0x8914;
constexpr unsigned SIOCGIFFLAGS = 0x8913;
constexpr unsigned SIOCSIFADDR = 0x8916;
constexpr unsigned SIOCSIFMTU = 0x8922;
// A fragment carries the MTU less a 20-byte IP header. The 32000 bytes and 8 of UDP header make
// 32008, so 3904 a fragment gives 9 fragments and 1480 gives 22.
constexpr int LOOPBACK_MTU = 3924;
constexpr int ETHERNET_MTU = 1500;
constexpr unsigned ROUNDS = 16;
constexpr size_t SMALL = 64;
constexpr size_t LARGE = 32000;

inet_socket_address loopback(u16 port)
{
    return {.family = AF_INET, .port = to_be16(port), .address = INADDR_LOOPBACK, .zero = {}};
}

void set_loopback_mtu(int sock, int mtu)
{
    ifreq request = {};
    strcpy(request.name, "lo");
    request.value = mtu;
    REQUIRE_EQ(sys::ioctl(sock, SIOCSIFMTU, &request), 0);
}

void bring_up_loopback(int sock)
{
    ifreq request = {};
    strcpy(request.name, "lo");
    inet_socket_address own = loopback(0);
    memcpy(&request.address, &own, sizeof own);
    REQUIRE_EQ(sys::ioctl(sock, SIOCSIFADDR, &request), 0);
    REQUIRE_EQ(sys::ioctl(sock, SIOCGIFFLAGS, &request), 0);
    // The flags were just read back, so the device keeps the others when IFF_UP is added.
    request.flags |= IFF_UP;
    REQUIRE_EQ(sys::ioctl(sock, SIOCSIFFLAGS, &request), 0);
}

u16 bound_port(int sock)
{
    // Port 0 lets the kernel pick a free port, which getsockname then tells.
    inet_socket_address name = loopback(0);
    REQUIRE_EQ(sys::bind(sock, &name, sizeof name), 0);
    int length = sizeof name;
    REQUIRE_EQ(sys::getsockname(sock, &name, &length), 0);
    return name.port.host();
}

char data[LARGE];

} // namespace

TEST_CASE(udp_over_lo)
{
    needs_simulator();
    descriptor mine{sys::socket(AF_INET, SOCK_DGRAM, 0)};
    descriptor theirs{sys::socket(AF_INET, SOCK_DGRAM, 0)};
    bring_up_loopback(mine);
    u16 my_port = bound_port(mine);
    u16 their_port = bound_port(theirs);

    pid_t echo = spawn([&] {
        inet_socket_address back = loopback(my_port);
        for (;;) {
            long got = sys::recv(theirs, data, sizeof data, 0);
            if (got <= 0)
                break;
            sys::sendto(theirs, data, got, 0, &back, sizeof back);
        }
    });

    inet_socket_address to = loopback(their_port);
    auto there_and_back = [&] {
        sys::sendto(mine, data, SMALL, 0, &to, sizeof to);
        sys::recv(mine, data, sizeof data, 0);
    };
    there_and_back();
    report_cost("64-byte UDP datagram there and back over lo", measure(ROUNDS, there_and_back),
                ROUNDS, 12000);
    sys::kill(echo, SIGKILL);
    wait_for(echo);

    inet_socket_address self = loopback(my_port);
    // One process can do both halves because the datagram waits in the socket's receive queue
    // between them.
    auto large = [&] {
        sys::sendto(mine, data, LARGE, 0, &self, sizeof self);
        sys::recv(mine, data, sizeof data, 0);
    };
    large();
    report_cost("32000-byte UDP datagram over lo, sent and received, a byte",
                measure(ROUNDS, large), ROUNDS * LARGE, 9);

    // Cut into the fragments of an Ethernet, 22 in place of 9.
    set_loopback_mtu(mine, ETHERNET_MTU);
    large();
    report_cost("32000-byte UDP datagram at MTU 1500 over lo, a byte", measure(ROUNDS, large),
                ROUNDS * LARGE, 9);
    // The MTU belongs to the device, not to the socket, and would outlast this test.
    set_loopback_mtu(mine, LOOPBACK_MTU);
}
