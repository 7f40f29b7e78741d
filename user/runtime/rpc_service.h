// The two doors of a user-space RPC service: a datagram socket and a listening stream socket on one
// address and port, with the stream connections that callers open. A stream's fragments are put
// together into whole records; a record that would not fit ends its connection, as does any
// receive error, and the service goes on with the others.
#pragma once

#include "abi/inet.h"
#include "runtime/rpc_wire.h"

#include <span>
#include <vector>

namespace rpc {

inline inet_socket_address socket_address_of(be32 address, u16 port)
{
    return {.family = AF_INET, .port = to_be16(port), .address = address, .zero = {}};
}

// Where a call came from, so that its reply goes back the same way.
struct origin {
    int connection = -1; // an index into the streams, or -1 for a datagram
    u32 generation = 0;  // of that connection, so that a reply never reaches its successor
    inet_socket_address peer = {};

    bool is_stream() const { return connection >= 0; }
};

class service {
public:
    static constexpr size_t MAX_MESSAGE = 65536;
    static constexpr unsigned MAX_CONNECTIONS = 8;
    static constexpr int BACKLOG = 8;

    // Gives 0 or the negative error number of the socket that could not be set up.
    int open(be32 address, u16 port);

    // Waits up to `milliseconds` (-1: for ever) for a whole message. Gives its length, 0 when the
    // time ran out or the watched descriptor has input, or a negative error number of poll.
    long receive(int milliseconds, origin& from);
    std::span<const u8> message() const { return {buffer_.data(), length_}; }

    // A datagram, or one record of one fragment. Gives false when it cannot go.
    bool reply(const origin& to, std::span<const u8> message);
    // On a stream only: one fragment, its mark saying `length` (the bytes' own unless given),
    // in one send, so that no part of it waits for the peer's acknowledgement of another.
    bool send_fragment(const origin& to, std::span<const u8> bytes, bool last,
                       size_t length = SIZE_MAX);
    void close(const origin& to);

    bool still_open(const origin& to) const;

    // While stalled, nothing is read from the streams, nor are new ones accepted; they stay open.
    void stall_streams(bool stalled) { streams_stalled_ = stalled; }

    // Input on `descriptor` ends a wait before any message is taken.
    void watch(int descriptor) { watched_ = descriptor; }
    bool watched_ready() const { return watched_ready_; }
    inet_socket_address address() const { return socket_address_of(address_, port_); }

private:
    struct connection {
        int descriptor = -1;
        u32 generation = 0;
        inet_socket_address peer = {};
        std::vector<u8> record; // room for a whole message once the stream has carried one
        size_t filled = 0;      // of the record so far
        u32 fragment_left = 0;  // bytes of the current fragment still to come
        bool header_done = false;
        bool last_fragment = false;
        u8 mark[RECORD_MARK] = {};
        size_t mark_filled = 0;
    };

    void accept_connection();
    // Gives true when a whole record is now in the buffer.
    bool read_stream(unsigned index);
    void drop(unsigned index);

    int watched_ = -1;
    bool watched_ready_ = false;
    int datagram_ = -1;
    int listener_ = -1;
    bool streams_stalled_ = false;
    be32 address_;
    u16 port_ = 0;
    connection connections_[MAX_CONNECTIONS];
    u32 next_generation_ = 1;
    bool send_all(connection& stream, unsigned index, std::span<const u8> bytes);

    std::vector<u8> buffer_ = std::vector<u8>(MAX_MESSAGE);
    std::vector<u8> outgoing_;
    size_t length_ = 0;
};

} // namespace rpc
