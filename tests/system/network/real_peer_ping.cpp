// The build machine's own stack and the kernel ping each other across the tap, with payloads that
// fill a frame and that go as fragments both ways, and each learns the other's hardware address.
// @net tap:orvek0
// @before ip link set orvek0 address 02:00:00:00:00:09
// @before sysctl -qw net.ipv6.conf.orvek0.disable_ipv6=1
// @before ip address add 10.9.0.1/24 dev orvek0
// @during python3 $HERE/real_peer.py ping
// @module test_net
// @seconds 120
// @capture network.pcap
// @after $TOP/tools/check-capture network.pcap any 'ip && !(ip.addr == 10.9.0.1 && ip.addr == 10.9.0.2)' 0 'arp && !(arp.src.proto_ipv4 in {10.9.0.1, 10.9.0.2} && arp.dst.proto_ipv4 in {10.9.0.1, 10.9.0.2})' 0 'icmp && icmp.type != 0 && icmp.type != 8' 0 'ip.src == 10.9.0.2 && ip.flags.mf == 1' 24 'ip.src == 10.9.0.1 && ip.flags.mf == 1' 24 'udp' 1
// @after $TOP/tools/check-capture network.pcap any 'icmp.type == 8 && ip.src == 10.9.0.2 && ip.len == 1500 && ip.flags.mf == 0' 3 'icmp.type == 0 && ip.src == 10.9.0.1 && icmp.resp_to && ip.len == 1500 && ip.flags.mf == 0' 3 'icmp.type == 8 && ip.src == 10.9.0.2 && ip.reassembled.length == 4008' 3 'icmp.type == 0 && ip.src == 10.9.0.1 && icmp.resp_to && ip.reassembled.length == 4008' 3 'icmp.type == 8 && ip.src == 10.9.0.2 && ip.reassembled.length == 3007' 3 'icmp.type == 0 && ip.src == 10.9.0.1 && icmp.resp_to && ip.reassembled.length == 3007' 3
// @after $TOP/tools/check-capture network.pcap any 'icmp.type == 8 && ip.src == 10.9.0.1 && ip.len == 1500 && ip.flags.mf == 0' 3 'icmp.type == 0 && ip.src == 10.9.0.2 && icmp.resp_to && ip.len == 1500 && ip.flags.mf == 0' 3 'icmp.type == 8 && ip.src == 10.9.0.1 && ip.reassembled.length == 4008' 3 'icmp.type == 0 && ip.src == 10.9.0.2 && icmp.resp_to && ip.reassembled.length == 4008' 3 'icmp.type == 8 && ip.src == 10.9.0.1 && ip.reassembled.length == 3007' 3 'icmp.type == 0 && ip.src == 10.9.0.2 && icmp.resp_to && ip.reassembled.length == 3007' 3

#include "real_peer.h"

using namespace real_peer;

namespace {

constexpr int SOL_RAW = 255;
constexpr int ICMP_FILTER = 1;
constexpr size_t warm_up_size = 56;
constexpr unsigned seed = 1;

u8 message[ICMP_HEADER + largest];
u8 received[MOST_IP_HEADER + ICMP_HEADER + largest + 1];

// The process that counts the machine's echo requests until it says it is done.
pid_t listener = -1;

// An IPv4 datagram as a raw socket gives it: its header's length, or 0 if it is not whole.
size_t header_length(const u8* datagram, long size)
{
    if (size < 20)
        return 0;
    size_t length = (datagram[0] & 0xf) * 4U;
    return length >= 20 && get16(datagram + 2) == size ? length : 0;
}

// Sends an echo request with `size` bytes of data to the machine and waits for its reply, which
// must be whole, carry the same data and have a sound checksum.
bool ping(int sock, u16 sequence, size_t size, int milliseconds)
{
    size_t sent = echo_request(message, static_cast<u16>(sys::getpid()), sequence, size, seed);
    inet_socket_address to = at(machine_ip, 0);
    REQUIRE_EQ(sys::sendto(sock, message, sent, 0, &to, sizeof to), static_cast<long>(sent));

    long deadline = ticks() + milliseconds * ticks_per_second / 1000;
    while (readable(sock, static_cast<int>((deadline - ticks()) * 1000 / ticks_per_second))) {
        long got = sys::recv(sock, received, sizeof received, 0);
        size_t header = header_length(received, got);
        REQUIRE(header, "a datagram of %ld bytes", got);
        const u8* reply = received + header;
        size_t length = static_cast<size_t>(got) - header;
        if (memcmp(received + 12, machine_ip, 4) != 0 || reply[0] != ECHO_REPLY ||
            memcmp(reply + 4, message + 4, 4) != 0)
            continue; // not the reply to this request
        CHECK_EQ(length, ICMP_HEADER + size);
        CHECK_EQ(reply[1], 0);
        CHECK_EQ(ones_complement_sum(reply, length), 0xffff, "the reply's checksum");
        CHECK(length == ICMP_HEADER + size && has_pattern(reply + ICMP_HEADER, size, seed),
              "the reply's data");
        return true;
    }
    return false;
}

// Counts the machine's echo requests of each size until its datagram on `done` arrives; the
// kernel itself answers them.
int count_requests(int requests, int done)
{
    int counts[std::size(sizes)] = {};
    bool finished = false;
    long deadline = ticks() + patience_ms * ticks_per_second / 1000;
    while (!finished && ticks() < deadline) {
        poll_record waiting[2] = {{.descriptor = requests, .events = POLLIN, .returned_events = 0},
                                  {.descriptor = done, .events = POLLIN, .returned_events = 0}};
        if (sys::poll(waiting, 2, asking_ms) <= 0)
            continue;
        if (waiting[0].returned_events & POLLIN) {
            long got = sys::recv(requests, received, sizeof received, 0);
            size_t header = header_length(received, got);
            CHECK(header, "a datagram of %ld bytes", got);
            if (header && memcmp(received + 12, machine_ip, 4) == 0)
                for (size_t i = 0; i < std::size(sizes); ++i)
                    counts[i] += static_cast<size_t>(got) - header == ICMP_HEADER + sizes[i];
            continue; // every request before the end
        }
        char word[8] = {};
        finished = sys::recv(done, word, sizeof word, 0) == 4 && memcmp(word, "done", 4) == 0;
    }
    CHECK(finished, "the machine never said it was done");
    for (size_t i = 0; i < std::size(sizes); ++i)
        CHECK_EQ(counts[i], rounds, "requests of %zu bytes", sizes[i]);
    return 0;
}

} // namespace

TEST_CASE_IN_INIT(the_card_comes_up_on_the_tap)
{
    bring_up_card();
    int requests = open_socket(SOCK_RAW, IPPROTO_ICMP);
    u32 all_but_requests = ~(1U << ECHO_REQUEST);
    REQUIRE_EQ(
        sys::setsockopt(requests, SOL_RAW, ICMP_FILTER, &all_but_requests, sizeof all_but_requests),
        0);
    int done = open_socket(SOCK_DGRAM, 0, done_port);
    listener = spawn([=] { return count_requests(requests, done); });
    sys::close(requests);
    sys::close(done);
}

TEST_CASE(the_machine_answers_our_pings)
{
    descriptor sock{open_socket(SOCK_RAW, IPPROTO_ICMP)};
    u16 sequence = 0;
    bool answered = false;
    while (!answered && sequence < tries)
        answered = ping(sock, ++sequence, warm_up_size, asking_ms);
    REQUIRE(answered, "no reply in %d tries", tries);
    for (size_t size : sizes)
        for (int round = 0; round < rounds; ++round)
            CHECK(ping(sock, ++sequence, size, 2000), "no reply to %zu bytes", size);
}

TEST_CASE_IN_INIT(the_kernel_answers_the_machines_pings)
{
    if (CHECK(listener > 0, "no listener"))
        CHECK_EQ(wait_for(listener), 0);
}

TEST_CASE(each_side_has_the_others_hardware_address)
{
    // The machine's side is seen by real_peer.py.
    std::string_view table = file_text("/proc/net/arp");
    size_t line = table.find("10.9.0.1 ");
    REQUIRE(line != std::string_view::npos, "%.*s", static_cast<int>(table.size()), table.data());
    std::string_view entry = table.substr(line, table.find('\n', line) - line);
    CHECK_EQ(word_at(entry, 1), std::string_view{"0x1"});
    CHECK_EQ(word_at(entry, 2), std::string_view{"0x2"}, "complete");
    CHECK_EQ(word_at(entry, 3), machine_mac);
    CHECK_EQ(word_at(entry, 5), std::string_view{"eth0"});
}
