// TCP against the build machine's own stack, through a card cabled to a tap device: 4 MB each way
// in odd-sized pieces, a reset for a closed port either way, and a reset when the machine closes
// with data unread. The machine's side is tcp_machine_peer.py. The capture is judged by what the
// wire shows, never by how soon the build machine answered (on a busy machine either side may
// have to send again): tshark's checksums, and tcp_machine_wire.py's account of every byte.
// @net tap:orvek0
// @before ip address add 10.9.0.1/24 dev orvek0
// @during python3 $HERE/tcp_machine_peer.py
// @module test_net
// @capture network.pcap
// @after $TOP/tools/check-capture network.pcap any
// @after python3 $HERE/tcp_machine_wire.py network.pcap
// @seconds 600

#include "machine_peer.h"

#include <string.h>

using namespace machine_peer;

namespace {

constexpr u16 TRANSFER_PORT = 41000;
constexpr u16 CLOSED_MACHINE_PORT = 41004;
constexpr u16 UNREAD_PORT = 41003;
constexpr size_t TOTAL = 4 * MB;
constexpr size_t PIECES[] = {1, 7, 1000, 3873, 4095, 65536, 12345};
constexpr size_t PATTERN_BLOCK = 251 * 256;

u8 pattern(size_t at, unsigned seed)
{
    size_t i = at % PATTERN_BLOCK;
    return static_cast<u8>((i * 7 + seed + i / 251) & 0xff);
}

u8 chunk[65536];

} // namespace

TEST_CASE(four_megabytes_each_way_and_resets_both_ways)
{
    REQUIRE_EQ(load_module("test_net"), 0);
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    REQUIRE_EQ(
        run_program({"/sbin/ifconfig", "eth0", "10.9.0.2", "netmask", "255.255.255.0", "up"}), 0);

    int connection = connect_when_listening(TRANSFER_PORT);
    size_t sent = 0;
    for (size_t turn = 0; sent < TOTAL; ++turn) {
        size_t size = std::min(PIECES[turn % std::size(PIECES)], TOTAL - sent);
        for (size_t i = 0; i < size; ++i)
            chunk[i] = pattern(sent + i, 1);
        size_t done = 0;
        while (done < size) {
            long n = sys::write(connection, chunk + done, size - done);
            REQUIRE(n > 0, "write: %ld after %zu", n, sent);
            done += static_cast<size_t>(n);
        }
        sent += size;
    }
    size_t received = 0;
    bool intact = true;
    while (received < TOTAL) {
        long n = sys::read(connection, chunk, sizeof chunk);
        REQUIRE(n > 0, "read: %ld after %zu", n, received);
        for (long i = 0; i < n; ++i)
            intact = intact && chunk[i] == pattern(received + static_cast<size_t>(i), 2);
        received += static_cast<size_t>(n);
    }
    CHECK(intact, "the machine's data arrived changed");
    CHECK_EQ(sys::read(connection, chunk, 1), 0);
    sys::close(connection);

    int refused = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    inet_socket_address closed = address(MACHINE, CLOSED_MACHINE_PORT);
    CHECK_EQ(sys::connect(refused, &closed, sizeof closed), -ECONNREFUSED);
    sys::close(refused);

    int unread = connect_when_listening(UNREAD_PORT);
    CHECK_EQ(sys::write(unread, chunk, 100), 100);
    sleep_ms(3000);
    CHECK_EQ(sys::read(unread, chunk, 1), -ECONNRESET);
    sys::close(unread);
}
