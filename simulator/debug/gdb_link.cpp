/*
 * Carries gdb's remote protocol over one TCP connection. receive() builds a packet byte by byte,
 * checks and acknowledges it, and send() frames the answer in the same way. interrupted() reads
 * from the same socket, so it belongs to the time when the guest runs and no packet is due.
 */
#include "debug/gdb_link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <numeric>
#include <sys/socket.h>

namespace sim {

namespace {

constexpr char interrupt_byte = 0x03;

std::string checksum(const std::string& packet)
{
    // The sum is taken modulo 256: "OK" is 0x4f + 0x4b = 0x9a and goes out as $OK#9a.
    return format("%02x", u8(std::accumulate(packet.begin(), packet.end(), 0U)));
}

} // namespace

GdbLink GdbLink::accept_on(u16 port, Log& log)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const int on = 1;
    const Descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 1) != 0)
        throw system_failure(format("port %u", port));

    log.say(format("waiting for gdb-multiarch: target remote 127.0.0.1:%u", port));
    Descriptor connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.is_open())
        throw system_failure(format("port %u", port));
    setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return GdbLink(std::move(connection));
}

std::optional<char> GdbLink::next_byte()
{
    char byte = 0;
    // A closed connection gives 0 and an error -1; both end receive().
    if (recv(socket_.get(), &byte, 1, 0) != 1)
        return std::nullopt;
    return byte;
}

void GdbLink::send_bytes(const std::string& bytes)
{
    ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::optional<std::string> GdbLink::receive()
{
    std::string packet;
    while (const std::optional<char> byte = next_byte()) {
        if (*byte == '$') {
            // Drops whatever came between packets, such as gdb's "+" for our last answer.
            packet.clear();
        } else if (*byte != '#') {
            packet += *byte;
        } else {
            // Braces evaluate from left to right, so the two digits keep their order.
            const std::string sum{next_byte().value_or(0), next_byte().value_or(0)};
            const bool sound = sum == checksum(packet);
            // After "-" gdb sends the packet again, and the loop goes on to read it.
            send_bytes(sound ? "+" : "-");
            if (sound)
                return packet;
        }
    }
    return std::nullopt;
}

void GdbLink::send(const std::string& packet)
{
    send_bytes("$" + packet + "#" + checksum(packet));
}

bool GdbLink::interrupted()
{
    char byte = 0;
    while (recv(socket_.get(), &byte, 1, MSG_DONTWAIT) == 1)
        if (byte == interrupt_byte)
            return true;
    return false;
}

} // namespace sim
