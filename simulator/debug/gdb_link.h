// The connection to gdb: packets with their checksums and acknowledgements, over a socket.
#pragma once

#include "support/descriptor.h"
#include "support/log.h"
#include "support/types.h"

#include <optional>

namespace sim {

class GdbLink {
public:
    // Waits for one connection on the loopback address.
    static GdbLink accept_on(u16 port, Log& log);

    explicit GdbLink(Descriptor socket) : socket_(std::move(socket)) {}

    // Nothing once gdb has gone.
    std::optional<std::string> receive();
    void send(const std::string& packet);

    // Whether gdb wants the running guest stopped; does not wait.
    bool interrupted();

private:
    std::optional<char> next_byte();
    void send_bytes(const std::string& bytes);

    Descriptor socket_;
};

} // namespace sim
