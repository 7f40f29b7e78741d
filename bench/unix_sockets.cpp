// What Unix-domain sockets cost.
// @ram 64

#include "support/cost.h"
#include "support/harness.h"

namespace {

// Measures Unix-domain sockets: bulk bytes over a stream, one-byte echoes over stream and datagram
// pairs, and how the price of a close grows with the number of open sockets. The transfer tests
// spawn a process for the far end and run one exchange before measuring, so that process has to do
// rounds + 1 turns.
constexpr unsigned rounds = 200;
constexpr size_t piece_size = 4 * KB;

void echo_bytes(int end, unsigned count)
{
    char byte;
    for (unsigned round = 0; round < count; ++round) {
        if (sys::read(end, &byte, 1) != 1)
            return;
        sys::write(end, &byte, 1);
    }
}

unsigned long round_trips(int type)
{
    int ends[2];
    REQUIRE_EQ(sys::socketpair(AF_UNIX, type, 0, ends), 0);
    // 200 measured round trips and the unmeasured one make 201, after which the child ends by
    // itself.
    spawn([&] { echo_bytes(ends[1], rounds + 1); });
    char byte = 'x';
    auto there_and_back = [&] {
        sys::write(ends[0], &byte, 1);
        CHECK_EQ(sys::read(ends[0], &byte, 1), 1);
    };
    there_and_back();
    unsigned long cost = measure(rounds, there_and_back);
    sys::close(ends[0]);
    sys::close(ends[1]);
    return cost;
}

// The instructions of closing one socket while `open` others stay open; with `in_flight`, one of
// them holds a message that passes another, which makes every release run the collector.
unsigned long closing_among(unsigned open, bool in_flight = false)
{
    int* kept = reinterpret_cast<int*>(map_anonymous(open * sizeof(int)));
    for (unsigned index = 0; index < open; ++index)
        kept[index] = sys::socket(AF_UNIX, SOCK_STREAM, 0);
    int pair[2];
    REQUIRE_EQ(sys::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    if (in_flight) {
        struct {
            cmsghdr header;
            int file;
        } control = {{sizeof control, SOL_SOCKET, SCM_RIGHTS}, kept[0]};
        char byte = 'x';
        iovec piece = {address_of(&byte), 1};
        msghdr message = {.iov = address_of(&piece),
                          .iov_count = 1,
                          .control = address_of(&control),
                          .control_len = sizeof control};
        // Nobody receives this message, so it stays queued with its reference to kept[0] until the
        // pair is closed, throughout the rounds below. The result 1 is the single data byte that
        // carries the descriptor.
        REQUIRE_EQ(sys::sendmsg(pair[0], &message, 0), 1);
    }
    unsigned long cost = 0;
    for (unsigned round = 0; round < rounds; ++round) {
        // Each round opens a fresh socket before the starting count is read, so that the sum holds
        // closes alone.
        int descriptor = sys::socket(AF_UNIX, SOCK_STREAM, 0);
        unsigned long start = instructions();
        sys::close(descriptor);
        cost += instructions() - start;
    }
    for (unsigned index = 0; index < open; ++index)
        sys::close(kept[index]);
    sys::close(pair[0]);
    sys::close(pair[1]);
    return cost;
}

} // namespace

TEST_CASE(a_unix_stream_between_two_tasks)
{
    int ends[2];
    REQUIRE_EQ(sys::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    char* piece = map_anonymous(piece_size);
    spawn([&] {
        for (unsigned round = 0; round <= rounds; ++round)
            sys::write(ends[1], piece, piece_size);
    });

    auto receive = [&] {
        // A stream may split a 4096-byte piece over several reads, so the parts are added until it
        // is complete.
        size_t got = 0;
        while (got < piece_size) {
            long part = sys::read(ends[0], piece + got, piece_size - got);
            REQUIRE(part > 0);
            got += part;
        }
    };
    receive();
    report_cost("Unix stream in 4 KB pieces, a byte", measure(rounds, receive), rounds * piece_size,
                2.2);
}

TEST_CASE(a_byte_there_and_back)
{
    report_cost("a byte there and back, Unix stream pair", round_trips(SOCK_STREAM), rounds, 4500);
    report_cost("a byte there and back, Unix datagram pair", round_trips(SOCK_DGRAM), rounds, 4500);
}

TEST_CASE(closing_among_many)
{
    constexpr unsigned few = 10;
    constexpr unsigned many = 1000;
    unsigned long among_few = closing_among(few);
    unsigned long among_many = closing_among(many);
    report_cost("close of a Unix socket among 10", among_few, rounds);
    // Both sums cover 200 closes, so the quotient compares single closes: a limit of 2 lets one
    // among 1000 cost twice as much as one among 10.
    report_cost("close of a Unix socket, among 1000 against 10", among_many, among_few, 2);
    report_cost("close of a Unix socket among 1000, one passed in a message",
                closing_among(many, true), rounds);
}
