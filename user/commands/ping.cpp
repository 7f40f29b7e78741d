// ping: sends ICMP echo requests through a raw socket and reports each reply that answers one of
// them, then what was sent, received and lost, and the round-trip times. Ctrl-C ends it early with
// the same report. The status is 0 if any reply came.

#include "abi/inet.h"
#include "abi/poll.h"
#include "abi/signal.h"
#include "commands/addresses.h"
#include "commands/commands.h"
#include "runtime/signals.h"

#include <string.h>
#include <vector>

namespace {

constexpr u8 ECHO_REPLY = 0;
constexpr u8 ECHO_REQUEST = 8;
constexpr long DEFAULT_SIZE = 56;
constexpr long LARGEST_SIZE = 0xffff - 20 - 8; // what the IPv4 and ICMP headers leave
constexpr long MILLISECOND = 1000;             // in microseconds
constexpr long SECOND = 1000 * MILLISECOND;
constexpr long DEFAULT_INTERVAL = SECOND;
constexpr long DEFAULT_PATIENCE = 2 * SECOND; // for the replies to the last request
constexpr u8 IP_VERSION_4 = 4;
constexpr size_t LONGEST_IP_HEADER = 60; // with its options
constexpr u8 HEADER_WORDS_MASK = 0xf;
constexpr int WORD_BYTES = 4;
constexpr int PERCENT = 100;
constexpr int STATUS_NO_REPLY = 1;
constexpr size_t REPLIES_ROOM = 2; // replies' worth of room asked of the socket

struct echo_header {
    u8 type;
    u8 code;
    u16 checksum; // as the sum's bytes fall, so in either order
    be16 identifier;
    be16 sequence;
};
static_assert(sizeof(echo_header) == 8);

struct ip_header {
    u8 version_and_length;
    u8 service;
    be16 total_length;
    be16 identification;
    be16 fragment;
    u8 time_to_live;
    u8 protocol;
    u16 checksum;
    be32 source;
    be32 destination;
};
static_assert(sizeof(ip_header) == 20);

volatile bool interrupted;

void stop_pinging(int)
{
    interrupted = true;
}

long microseconds_now()
{
    time_value now{};
    sys::gettimeofday(&now, nullptr);
    return long(now.seconds) * SECOND + now.microseconds;
}

long microseconds_of(const char* text)
{
    time_span span = seconds_operand(text);
    return span.seconds * SECOND + span.nanoseconds / MILLISECOND;
}

// The Internet checksum: the one's complement of the one's complement sum of the 16-bit words.
u16 internet_checksum(std::span<const u8> bytes)
{
    u32 sum = 0;
    for (size_t at = 0; at + 1 < bytes.size(); at += 2)
        sum += u32(bytes[at]) | u32(bytes[at + 1]) << 8;
    if (bytes.size() % 2)
        sum += bytes.back();
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(~sum);
}

struct settings {
    be32 target;
    long count = 0; // 0 for no end
    long size = DEFAULT_SIZE;
    long interval = DEFAULT_INTERVAL;
    long patience = DEFAULT_PATIENCE;
};

struct tally {
    long sent = 0;
    long received = 0;
    long fastest = 0;
    long slowest = 0;
    long timed = 0; // replies with the time they were sent
    long total = 0; // of their round-trip times, in microseconds
};

class pinger {
public:
    pinger(const settings& wanted, int sock)
        : wanted_(wanted), sock_(sock), identifier_(to_be16(u16(sys::getpid()))),
          request_(sizeof(echo_header) + size_t(wanted.size)),
          reply_(LONGEST_IP_HEADER + request_.size())
    {
        // The payload is a pattern that the reply must bring back; it starts with the time sent,
        // when there is room.
        for (size_t at = sizeof(echo_header); at < request_.size(); ++at)
            request_[at] = u8(at);
    }

    bool send_request()
    {
        echo_header header{.type = ECHO_REQUEST,
                           .code = 0,
                           .checksum = 0,
                           .identifier = identifier_,
                           .sequence = to_be16(u16(tally_.sent + 1))};
        memcpy(request_.data(), &header, sizeof header);
        if (timestamp_bytes()) {
            time_value sent{};
            sys::gettimeofday(&sent, nullptr);
            memcpy(request_.data() + sizeof header, &sent, sizeof sent);
        }
        header.checksum = internet_checksum(request_);
        memcpy(request_.data(), &header, sizeof header);

        inet_socket_address peer = {
            .family = AF_INET, .port = {}, .address = wanted_.target, .zero = {}};
        long result = sys::sendto(sock_, request_.data(), request_.size(), 0, &peer, sizeof peer);
        ++tally_.sent;
        answered_.push_back(false);
        return check(dotted(wanted_.target), result);
    }

    // Takes replies until `until` (microseconds), or with `early`, until each request has its
    // reply.
    void take_replies(long until, bool early)
    {
        while (!interrupted && !(early && tally_.received == tally_.sent)) {
            long left = until - microseconds_now();
            if (left <= 0)
                return;
            poll_record wanted = {.descriptor = sock_, .events = POLLIN, .returned_events = 0};
            long ready = sys::poll(&wanted, 1, int((left + MILLISECOND - 1) / MILLISECOND));
            if (ready == -EINTR)
                continue;
            if (!check("poll", ready))
                return;
            if (ready > 0)
                take_reply();
        }
    }

    int report() const
    {
        put_formatted("--- %s ping statistics ---\n", dotted(wanted_.target).c_str());
        long lost = tally_.sent ? (tally_.sent - tally_.received) * PERCENT / tally_.sent : 0;
        put_formatted("%ld packets transmitted, %ld received, %ld%% packet loss\n", tally_.sent,
                      tally_.received, lost);
        if (tally_.timed) {
            put("rtt min/avg/max = ");
            put_milliseconds(tally_.fastest);
            put("/");
            put_milliseconds(tally_.total / tally_.timed);
            put("/");
            put_milliseconds(tally_.slowest);
            put(" ms\n");
        }
        return tally_.received ? 0 : STATUS_NO_REPLY;
    }

private:
    static void put_milliseconds(long microseconds)
    {
        put_formatted("%ld.%03ld", microseconds / MILLISECOND, microseconds % MILLISECOND);
    }

    // A raw ICMP socket gets every ICMP datagram, its IP header first: echo requests, other
    // programs' replies and errors are passed over.
    void take_reply()
    {
        long size = sys::recv(sock_, reply_.data(), reply_.size(), MSG_DONTWAIT);
        long arrived = microseconds_now();
        if (size < long(sizeof(ip_header)))
            return;
        ip_header ip;
        memcpy(&ip, reply_.data(), sizeof ip);
        size_t header_bytes = size_t(ip.version_and_length & HEADER_WORDS_MASK) * WORD_BYTES;
        if (ip.version_and_length >> 4 != IP_VERSION_4 || header_bytes < sizeof ip ||
            size_t(size) < header_bytes + sizeof(echo_header))
            return;
        std::span<const u8> message(reply_.data() + header_bytes, size_t(size) - header_bytes);
        echo_header header;
        memcpy(&header, message.data(), sizeof header);
        if (header.type != ECHO_REPLY || header.identifier != identifier_)
            return;

        long sequence = header.sequence.host();
        put_formatted("%u bytes from %s: icmp_seq=%ld ttl=%u", unsigned(message.size()),
                      dotted(ip.source).c_str(), sequence, ip.time_to_live);
        if (internet_checksum(message) != 0) {
            put(" (bad checksum)\n");
            return;
        }
        if (message.size() != request_.size() ||
            !std::equal(message.begin() + sizeof header + timestamp_bytes(), message.end(),
                        request_.begin() + sizeof header + timestamp_bytes())) {
            put(" (wrong data)\n");
            return;
        }
        if (sequence < 1 || sequence > tally_.sent || answered_[size_t(sequence - 1)]) {
            put(" (DUP!)\n");
            return;
        }
        answered_[size_t(sequence - 1)] = true;
        ++tally_.received;
        if (!timestamp_bytes()) {
            put("\n");
            return;
        }
        time_value sent;
        memcpy(&sent, message.data() + sizeof header, sizeof sent);
        long round_trip = arrived - (long(sent.seconds) * SECOND + sent.microseconds);
        put(" time=");
        put_milliseconds(round_trip);
        put(" ms\n");
        count_time(round_trip);
    }

    size_t timestamp_bytes() const
    {
        return wanted_.size >= long(sizeof(time_value)) ? sizeof(time_value) : 0;
    }

    void count_time(long round_trip)
    {
        tally_.fastest = tally_.timed ? std::min(tally_.fastest, round_trip) : round_trip;
        tally_.slowest = std::max(tally_.slowest, round_trip);
        tally_.total += round_trip;
        ++tally_.timed;
    }

    const settings& wanted_;
    const int sock_;
    const be16 identifier_;
    std::vector<u8> request_;
    std::vector<u8> reply_;
    std::vector<bool> answered_; // by sequence number, from 1
    tally tally_;
};

settings settings_of(const invocation& call)
{
    settings wanted;
    std::optional<be32> target = host_address(call.operands[0]);
    if (!target) {
        complain(call.operands[0], "Unknown host");
        exit_with_usage();
    }
    wanted.target = *target;
    if (call.has('c') && (wanted.count = number_operand(call.value('c'))) == 0)
        exit_with_usage();
    if (call.has('s') && (wanted.size = number_operand(call.value('s'))) > LARGEST_SIZE)
        exit_with_usage();
    if (call.has('i'))
        wanted.interval = microseconds_of(call.value('i'));
    if (call.has('W'))
        wanted.patience = microseconds_of(call.value('W'));
    return wanted;
}

} // namespace

void command_ping(const invocation& call)
{
    settings wanted = settings_of(call);
    long sock = sys::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (!check("socket", sock))
        return;
    descriptor owned{int(sock)};
    // A reply waits in the socket whole, with the room its buffer took, which a socket holds by
    // default only up to half the largest datagram; the kernel caps what is asked at
    // net.core.rmem_max.
    int room = int(REPLIES_ROOM * (LONGEST_IP_HEADER + sizeof(echo_header) + size_t(wanted.size)));
    if (!check("setsockopt", sys::setsockopt(int(sock), SOL_SOCKET, SO_RCVBUF, &room, sizeof room)))
        return;
    handle_signal(SIGINT, stop_pinging);

    pinger ping(wanted, int(sock));
    put_formatted("PING %s: %ld data bytes\n", call.operands[0], wanted.size);
    for (long each = 1; !interrupted; ++each) {
        if (!ping.send_request())
            break;
        bool last = each == wanted.count;
        ping.take_replies(microseconds_now() + (last ? wanted.patience : wanted.interval), last);
        if (last)
            break;
    }
    int status = ping.report();
    exit_status = exit_status ? exit_status : status;
}
