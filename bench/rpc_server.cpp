// What a call to an RPC service costs over lo, the caller's side included: a null call by UDP and
// one over a TCP connection, answered by the service in the module `rpc_service`.
// @module rpc_service

#include "abi/inet.h"
#include "support/cost.h"
#include "support/harness.h"

#include <string.h>

namespace {

constexpr unsigned ROUNDS = 32;
constexpr u16 SERVICE_PORT = 4040;
constexpr u16 PORTMAPPER_PORT = 111;
constexpr u16 PRIVILEGED_PORT = 900;
constexpr u32 CALL_WORDS = 10;
constexpr u16 REFUSED_PORT = 4041;
// Words of a registration with empty credentials.
constexpr u32 PROCEDURE = 5;
constexpr u32 PORT = 13;
constexpr long MAPPING_END = 14;
constexpr u32 PMAP_SET = 1;
constexpr u32 NULL_REPLY_BYTES = 24;
constexpr u32 LAST_FRAGMENT = 0x80000000;
constexpr u32 PROGRAM = 300100;
constexpr u32 RPC_VERSION = 2;

inet_socket_address loopback(u16 port)
{
    return {.family = AF_INET, .port = to_be16(port), .address = INADDR_LOOPBACK, .zero = {}};
}

// A record mark, then a null call of version 1 with empty credentials.
struct null_record {
    be32 mark = to_be32(LAST_FRAGMENT | CALL_WORDS * 4);
    be32 words[CALL_WORDS] = {to_be32(1), {}, to_be32(RPC_VERSION), to_be32(PROGRAM), to_be32(1)};
};

// Says yes to every registration but that of the port the service expects to be refused.
void agree_to_everything()
{
    descriptor sock{sys::socket(AF_INET, SOCK_DGRAM, 0)};
    inet_socket_address name = loopback(PORTMAPPER_PORT);
    REQUIRE_EQ(sys::bind(sock, &name, sizeof name), 0);
    for (;;) {
        be32 call[32];
        inet_socket_address from = {};
        int length = sizeof from;
        if (sys::recvfrom(sock, call, sizeof call, 0, &from, &length) < MAPPING_END * 4)
            continue;
        bool refused = call[PROCEDURE].host() == PMAP_SET && call[PORT].host() == REFUSED_PORT;
        be32 reply[] = {call[0], to_be32(1), {}, {}, {}, {}, to_be32(refused ? 0 : 1)};
        sys::sendto(sock, reply, sizeof reply, 0, &from, sizeof from);
    }
}

void read_exactly(int sock, void* into, size_t length)
{
    size_t got = 0;
    while (got < length) {
        long n = sys::read(sock, static_cast<char*>(into) + got, length - got);
        REQUIRE(n > 0, "read: %ld", n);
        got += static_cast<size_t>(n);
    }
}

} // namespace

TEST_CASE_IN_INIT(null_calls)
{
    needs_simulator();
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    pid_t portmapper = spawn(agree_to_everything);
    sleep_ms(10);
    REQUIRE_EQ(load_module("rpc_service"), 0);

    null_record record;
    {
        descriptor sock{sys::socket(AF_INET, SOCK_DGRAM, 0)};
        inet_socket_address to = loopback(SERVICE_PORT);
        REQUIRE_EQ(sys::connect(sock, &to, sizeof to), 0);
        char reply[64];
        report_cost("RPC null call over UDP",
                    measure(ROUNDS,
                            [&] {
                                sys::write(sock, record.words, sizeof record.words);
                                CHECK_EQ(sys::read(sock, reply, sizeof reply),
                                         long{NULL_REPLY_BYTES});
                            }),
                    ROUNDS);
    }
    {
        descriptor sock{sys::socket(AF_INET, SOCK_STREAM, 0)};
        inet_socket_address own = loopback(PRIVILEGED_PORT);
        REQUIRE_EQ(sys::bind(sock, &own, sizeof own), 0);
        inet_socket_address to = loopback(SERVICE_PORT);
        REQUIRE_EQ(sys::connect(sock, &to, sizeof to), 0);
        char reply[NULL_REPLY_BYTES + 4];
        report_cost("RPC null call over TCP",
                    measure(ROUNDS,
                            [&] {
                                sys::write(sock, &record, sizeof record);
                                read_exactly(sock, reply, sizeof reply);
                            }),
                    ROUNDS);
    }
    REQUIRE_EQ(unload_module("rpc_service"), 0);
    sys::kill(portmapper, SIGKILL);
    wait_for(portmapper);
}
