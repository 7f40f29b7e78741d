/*
 * Serves a datagram socket, a listener and up to eight streams from a single poll loop. receive
 * leaves one message at a time in buffer_, to be used before the next receive, and fills an origin
 * that reply, send_fragment and close take back. A stream's bytes gather in its own connection, so
 * records arriving in pieces on several streams do not mix. Slots are reused, so an index alone
 * does not name a caller; the generation beside it tells a successor apart. open comes first,
 * because receive and reply use the sockets it makes.
 */
#include "runtime/rpc_service.h"

#include "abi/poll.h"
#include "runtime/calls.h"

#include <string.h>

namespace rpc {

namespace {

constexpr int ON = 1;

int bound_socket(int type, be32 address, u16 port)
{
    const int descriptor = int(sys::socket(AF_INET, type, 0));
    if (descriptor < 0)
        return descriptor;
    // Lets a restarted service bind while old connections on the port still linger; without it
    // bind can give -EADDRINUSE.
    sys::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &ON, sizeof ON);
    const inet_socket_address name = socket_address_of(address, port);
    if (long error = sys::bind(descriptor, &name, sizeof name); error < 0) {
        sys::close(descriptor);
        return int(error);
    }
    return descriptor;
}

} // namespace

int service::open(be32 address, u16 port)
{
    address_ = address;
    port_ = port;
    datagram_ = bound_socket(SOCK_DGRAM, address, port);
    if (datagram_ < 0)
        return datagram_;
    listener_ = bound_socket(SOCK_STREAM, address, port);
    if (listener_ < 0)
        return listener_;
    return int(sys::listen(listener_, BACKLOG));
}

long service::receive(int milliseconds, origin& from)
{
    constexpr unsigned doors = 3;
    poll_record records[doors + MAX_CONNECTIONS];
    unsigned indices[doors + MAX_CONNECTIONS];
    watched_ready_ = false;
    for (;;) {
        unsigned count = 0;
        records[count++] = {.descriptor = watched_, .events = POLLIN, .returned_events = 0};
        records[count++] = {.descriptor = datagram_, .events = POLLIN, .returned_events = 0};
        // poll skips an entry with a negative descriptor, so the three fixed entries keep their
        // places when the streams are stalled or nothing is watched.
        records[count++] = {.descriptor = streams_stalled_ ? -1 : listener_,
                            .events = POLLIN,
                            .returned_events = 0};
        for (unsigned each = 0; each < MAX_CONNECTIONS; ++each) {
            if (connections_[each].descriptor < 0 || streams_stalled_)
                continue;
            // Only open streams are polled, so an entry's place differs from its slot: with slots
            // 2 and 5 open, entries 3 and 4 lead back to 2 and 5.
            indices[count] = each;
            records[count++] = {.descriptor = connections_[each].descriptor,
                                .events = POLLIN,
                                .returned_events = 0};
        }
        const long ready = sys::poll(records, count, milliseconds);
        if (ready <= 0)
            return ready;
        // Checked first, so that waiting messages stay in the sockets for the next call.
        if (records[0].returned_events) {
            watched_ready_ = true;
            return 0;
        }
        if (records[1].returned_events) {
            int name_length = sizeof from.peer;
            const long length = sys::recvfrom(datagram_, buffer_.data(), buffer_.size(),
                                              MSG_DONTWAIT, &from.peer, &name_length);
            // A negative result, such as -EAGAIN when the datagram is gone after all, is passed
            // over, and the streams still get their turn.
            if (length >= 0) {
                from.connection = -1;
                from.generation = 0;
                length_ = size_t(length);
                return length > 0 ? length : 1; // an empty datagram is still a message
            }
        }
        // A stream accepted here has no entry in records yet, so it is first read after another
        // poll.
        if (records[2].returned_events)
            accept_connection();
        for (unsigned each = doors; each < count; ++each) {
            if (!records[each].returned_events)
                continue;
            const unsigned index = indices[each];
            if (read_stream(index)) {
                connection& stream = connections_[index];
                from = {
                    .connection = int(index), .generation = stream.generation, .peer = stream.peer};
                length_ = stream.filled;
                // The copy keeps the message readable after its connection is dropped. Only the
                // count is reset, so the record's storage serves the next record too.
                memcpy(buffer_.data(), stream.record.data(), length_);
                stream.filled = 0;
                return length_ ? long(length_) : 1;
            }
        }
    }
}

void service::accept_connection()
{
    inet_socket_address peer = {};
    int name_length = sizeof peer;
    const long descriptor = sys::accept(listener_, &peer, &name_length);
    if (descriptor < 0)
        return;
    for (connection& stream : connections_) {
        if (stream.descriptor >= 0)
            continue;
        // Clears what drop leaves behind, such as a half-read mark.
        stream = {};
        stream.descriptor = int(descriptor);
        // A new number for each stream makes origins from the slot's former stream stale.
        stream.generation = next_generation_++;
        stream.peer = peer;
        return;
    }
    sys::close(int(descriptor)); // no room: the caller tries again later
}

// Goes as far as the bytes at hand allow, without blocking. Partial progress in a mark or a
// fragment stays in the connection, and a later poll brings the stream back here for the rest.
bool service::read_stream(unsigned index)
{
    connection& stream = connections_[index];
    if (!stream.header_done) {
        const long got = sys::recv(stream.descriptor, stream.mark + stream.mark_filled,
                                   RECORD_MARK - stream.mark_filled, MSG_DONTWAIT);
        if (got == -EAGAIN)
            return false;
        if (got <= 0) {
            drop(index);
            return false;
        }
        stream.mark_filled += size_t(got);
        if (stream.mark_filled < RECORD_MARK)
            return false;
        // The top bit says that this is the last fragment and the rest is its length: 0x80000064
        // is a last fragment of 100 bytes.
        const u32 mark = load_unaligned<be32>(stream.mark).host();
        stream.mark_filled = 0;
        stream.fragment_left = mark & FRAGMENT_LENGTH;
        stream.last_fragment = mark & LAST_FRAGMENT;
        // Tested before any of the fragment is read. The earlier fragments count too: 60000 bytes
        // held and 6000 announced exceed 65536.
        if (stream.filled + stream.fragment_left > MAX_MESSAGE) {
            drop(index);
            return false;
        }
        stream.header_done = true;
    }
    if (stream.fragment_left) {
        // Made once: a record that comes in many reads is not cleared again for each.
        if (stream.record.empty())
            stream.record.resize(MAX_MESSAGE);
        const long got = sys::recv(stream.descriptor, stream.record.data() + stream.filled,
                                   stream.fragment_left, MSG_DONTWAIT);
        if (got > 0)
            stream.filled += size_t(got);
        if (got == -EAGAIN)
            return false;
        if (got <= 0) {
            drop(index);
            return false;
        }
        stream.fragment_left -= u32(got);
        if (stream.fragment_left)
            return false;
    }
    stream.header_done = false;
    // After a fragment that is not the last, the filled count stays, so the next fragment is
    // appended.
    return stream.last_fragment;
}

void service::drop(unsigned index)
{
    connection& stream = connections_[index];
    if (stream.descriptor >= 0)
        sys::close(stream.descriptor);
    stream.descriptor = -1;
    stream.record = {};
    stream.filled = 0;
}

bool service::still_open(const origin& to) const
{
    if (!to.is_stream())
        return true;
    const connection& stream = connections_[to.connection];
    return stream.descriptor >= 0 && stream.generation == to.generation;
}

bool service::send_all(connection& stream, unsigned index, std::span<const u8> bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE, which would end the
        // program by default.
        const long sent = sys::send(stream.descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            // After a partial send the peer would take the next mark for missing data, so the
            // stream cannot be used again.
            drop(index);
            return false;
        }
        bytes = bytes.subspan(size_t(sent));
    }
    return true;
}

bool service::send_fragment(const origin& to, std::span<const u8> bytes, bool last, size_t length)
{
    if (!to.is_stream() || !still_open(to))
        return false;
    const u32 mark = u32(length == SIZE_MAX ? bytes.size() : length) | (last ? LAST_FRAGMENT : 0);
    outgoing_.resize(RECORD_MARK + bytes.size());
    const be32 wire = to_be32(mark);
    memcpy(outgoing_.data(), &wire, sizeof wire);
    if (!bytes.empty())
        memcpy(outgoing_.data() + RECORD_MARK, bytes.data(), bytes.size());
    return send_all(connections_[to.connection], unsigned(to.connection), outgoing_);
}

bool service::reply(const origin& to, std::span<const u8> message)
{
    if (!to.is_stream())
        return sys::sendto(datagram_, message.data(), message.size(), 0, &to.peer,
                           sizeof to.peer) >= 0;
    return send_fragment(to, message, true);
}

void service::close(const origin& to)
{
    if (to.is_stream() && still_open(to))
        drop(unsigned(to.connection));
}

} // namespace rpc
