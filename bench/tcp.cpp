// What TCP over the loopback device costs: bulk data, a byte there and back, and a whole
// connection from connect to close.

#include "abi/inet.h"
#include "support/cost.h"
#include "support/harness.h"
#include "support/simulator.h"

namespace {

// Measures TCP connections on lo: the effect of many open connections on a round trip, bulk
// transfer, a one-byte echo, and connect to close. Each test brings up lo, listens on a port of
// its own and, except for the last, opens a client and a server end in one process before it
// spawns the peer that answers or writes. The peer uses the descriptors it inherits, so the
// connection has to exist before the spawn.
constexpr u32 LOOPBACK = 0x7f000001;
constexpr u16 BULK_PORT = 7100;
constexpr u16 ECHO_PORT = 7101;
constexpr u16 CONNECT_PORT = 7102;
constexpr size_t WRITE_SIZE = 64 * KB;
constexpr unsigned BULK_WRITES = 16;
constexpr unsigned ECHO_ROUNDS = 200;
constexpr unsigned CONNECT_ROUNDS = 50;
constexpr u16 HOLDER_FIRST_PORT = 7200;
constexpr unsigned CONNECTIONS_PER_HOLDER = 50;
constexpr unsigned FEW_CONNECTIONS = 10;
constexpr unsigned MANY_CONNECTIONS = 500;
constexpr u16 LOOKUP_PORT = 7103;

u8 block[WRITE_SIZE];

inet_socket_address address(u16 port)
{
    return {
        .family = AF_INET, .port = to_be16(port), .address = be32::from_host(LOOPBACK), .zero = {}};
}

int listener_on(u16 port)
{
    int descriptor = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    inet_socket_address name = address(port);
    REQUIRE_EQ(sys::bind(descriptor, &name, sizeof name), 0);
    REQUIRE_EQ(sys::listen(descriptor, 5), 0);
    return descriptor;
}

int connected_to(u16 port)
{
    int descriptor = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    inet_socket_address name = address(port);
    REQUIRE_EQ(sys::connect(descriptor, &name, sizeof name), 0);
    return descriptor;
}

// A stream may deliver a record in pieces, so reads go on until `length` bytes are in. End of
// stream gives n == 0 and fails the check instead of looping for ever; a length of 0 reads
// nothing.
void read_exactly(int descriptor, u8* into, size_t length)
{
    size_t got = 0;
    while (got < length) {
        long n = sys::read(descriptor, into + got, length - got);
        REQUIRE(n > 0, "read: %ld", n);
        got += static_cast<size_t>(n);
    }
}

void bring_up_loopback()
{
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
}

// A process that keeps `count` connections to itself open until it is killed.
pid_t hold_connections(u16 port, unsigned count)
{
    pid_t holder = spawn([=] {
        int listener = listener_on(port);
        for (unsigned i = 0; i < count; ++i) {
            // connect returns once the listener's queue has the connection, so one process can
            // play both ends. Accepting before the next connect keeps that queue at one entry.
            // Neither descriptor is closed: 50 connections hold 100 descriptors, besides the
            // listener.
            connected_to(port);
            REQUIRE(sys::accept(listener, nullptr, nullptr) >= 0);
        }
        for (;;)
            sys::pause();
    });
    return holder;
}

// Holders for `count` connections in all, each on a port of its own from `first_port`.
unsigned spread_connections(u16 first_port, unsigned count, pid_t* holders)
{
    unsigned made = 0;
    // 500 connections become ten holders of 50 on successive ports, 10 become one holder of 10.
    // The last holder takes what is left.
    for (unsigned left = count; left; ++made) {
        unsigned here = left < CONNECTIONS_PER_HOLDER ? left : CONNECTIONS_PER_HOLDER;
        holders[made] = hold_connections(static_cast<u16>(first_port + made), here);
        left -= here;
    }
    // The holders connect in their own time and report nothing back, so this wait is what lets
    // them finish before the caller measures.
    sleep_ms(2000);
    return made;
}

void end_holders(pid_t* holders, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        sys::kill(holders[i], SIGKILL);
        sys::waitpid(holders[i], nullptr, 0);
    }
}

unsigned long echo_cost(int client, int server)
{
    pid_t echo = spawn([&] {
        u8 byte;
        // The echo serves exactly the rounds that the client makes, then exits so that wait_for
        // can return. One more round on the client's side would wait for a reply that never comes.
        for (unsigned i = 0; i < ECHO_ROUNDS; ++i) {
            read_exactly(server, &byte, 1);
            sys::write(server, &byte, 1);
        }
    });
    u8 byte = 1;
    unsigned long cost = measure(ECHO_ROUNDS, [&] {
        sys::write(client, &byte, 1);
        read_exactly(client, &byte, 1);
    });
    wait_for(echo);
    return cost;
}

} // namespace

TEST_CASE(lookup_among_many_connections)
{
    bring_up_loopback();
    int listener = listener_on(LOOKUP_PORT);
    int client = connected_to(LOOKUP_PORT);
    int server = static_cast<int>(sys::accept(listener, nullptr, nullptr));
    pid_t holders[MANY_CONNECTIONS / CONNECTIONS_PER_HOLDER + 1];

    unsigned few = spread_connections(HOLDER_FIRST_PORT, FEW_CONNECTIONS, holders);
    unsigned long among_few = echo_cost(client, server);
    end_holders(holders, few);

    // Ports from 7300 avoid those of the first batch, where killed connections may still linger.
    unsigned many = spread_connections(HOLDER_FIRST_PORT + 100, MANY_CONNECTIONS, holders);
    unsigned long among_many = echo_cost(client, server);
    end_holders(holders, many);

    report_cost("finding a segment's connection among 500 against 10, ratio", among_many, among_few,
                1.5);
    sys::close(client);
    sys::close(server);
    sys::close(listener);
}

TEST_CASE(bulk_transfer)
{
    bring_up_loopback();
    int listener = listener_on(BULK_PORT);
    int client = connected_to(BULK_PORT);
    int server = static_cast<int>(sys::accept(listener, nullptr, nullptr));
    // Every segment of an established connection enters the receive routine; those that miss
    // the header prediction go on to the acceptability test.
    simulator("count tcp_receive_established");
    simulator("count tcp_receive_acceptable");
    long received = simulator("get calls.tcp_receive_established");
    long slow = simulator("get calls.tcp_receive_acceptable");
    unsigned long cost = measure(1, [&] {
        // A single process could block in write with nobody reading; a separate writer lets both
        // ends make progress. Its spawn and exit are in the measured cost, spread over 16 * 64 KB
        // = 1 MB.
        pid_t writer = spawn([&] {
            for (unsigned i = 0; i < BULK_WRITES; ++i)
                sys::write(client, block, sizeof block);
        });
        static u8 into[WRITE_SIZE];
        for (unsigned i = 0; i < BULK_WRITES; ++i)
            read_exactly(server, into, sizeof into);
        wait_for(writer);
    });
    received = simulator("get calls.tcp_receive_established") - received;
    slow = simulator("get calls.tcp_receive_acceptable") - slow;
    report_cost("TCP over lo in 64 KB writes, a byte", cost, BULK_WRITES * WRITE_SIZE, 4.0);
    // With 1000 segments received, of which 40 reached the acceptability test, 960 / 1000 or 0.96
    // took the fast path.
    report_cost("TCP over lo in 64 KB writes, share of segments on the fast path",
                static_cast<unsigned long>(received - slow), static_cast<unsigned long>(received));
    sys::close(client);
    sys::close(server);
    sys::close(listener);
}

TEST_CASE(byte_there_and_back)
{
    bring_up_loopback();
    int listener = listener_on(ECHO_PORT);
    int client = connected_to(ECHO_PORT);
    int server = static_cast<int>(sys::accept(listener, nullptr, nullptr));
    pid_t echo = spawn([&] {
        u8 byte;
        for (unsigned i = 0; i < ECHO_ROUNDS; ++i) {
            read_exactly(server, &byte, 1);
            sys::write(server, &byte, 1);
        }
    });
    u8 byte = 1;
    unsigned long cost = measure(ECHO_ROUNDS, [&] {
        sys::write(client, &byte, 1);
        read_exactly(client, &byte, 1);
    });
    wait_for(echo);
    report_cost("a byte there and back over TCP on lo", cost, ECHO_ROUNDS, 18000);
    sys::close(client);
    sys::close(server);
    sys::close(listener);
}

TEST_CASE(connect_accept_close)
{
    bring_up_loopback();
    int listener = listener_on(CONNECT_PORT);
    unsigned long cost = measure(CONNECT_ROUNDS, [&] {
        int client = connected_to(CONNECT_PORT);
        int server = static_cast<int>(sys::accept(listener, nullptr, nullptr));
        // Closing both ends within the round charges the teardown to it and keeps descriptors from
        // piling up over the 50 rounds.
        sys::close(client);
        sys::close(server);
    });
    report_cost("TCP connect, accept and close on lo, both ends", cost, CONNECT_ROUNDS, 60000);
    sys::close(listener);
}
