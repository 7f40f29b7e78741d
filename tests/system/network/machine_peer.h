// The build machine's own stack as a TCP peer, over a card cabled to the tap device of the run's
// namespace, where the machine is 10.9.0.1.
#pragma once

#include "abi/inet.h"
#include "support/harness.h"

namespace machine_peer {

constexpr u32 MACHINE = 0x0a090001; // 10.9.0.1
constexpr int PATIENCE_TRIES = 600;
constexpr int RETRY_MS = 100;

inline inet_socket_address address(u32 host, u16 port)
{
    return {.family = AF_INET, .port = to_be16(port), .address = be32::from_host(host), .zero = {}};
}

// A connection to the machine, tried again while it is not listening yet.
inline int connect_when_listening(u16 port)
{
    for (int attempt = 0; attempt < PATIENCE_TRIES; ++attempt) {
        int descriptor = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
        REQUIRE(descriptor >= 0);
        inet_socket_address to = address(MACHINE, port);
        long result = sys::connect(descriptor, &to, sizeof to);
        if (result == 0)
            return descriptor;
        sys::close(descriptor);
        REQUIRE(result == -ECONNREFUSED || result == -ETIMEDOUT, "connect: %ld", result);
        sleep_ms(RETRY_MS);
    }
    REQUIRE(false, "the machine never listened on %u", port);
    return -1;
}

} // namespace machine_peer
