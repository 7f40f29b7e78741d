// tcp and udp: the least that lets two programs talk. The sending side sends its standard input;
// the listening side prints what arrives.

#include "abi/inet.h"
#include "commands/addresses.h"
#include "commands/commands.h"

#include <string_view>
#include <vector>

namespace {

constexpr long highest_port = 0xffff;
constexpr int backlog = 1;
constexpr size_t largest_datagram = 0xffff - 20 - 8; // what the IPv4 and UDP headers leave
constexpr size_t longest_sent = 16 * KB;             // a receiving socket holds it by default

struct endpoint_operands {
    const char* host;
    const char* port;
};

inet_socket_address endpoint(be32 address, const char* port_text)
{
    long port = number_operand(port_text);
    if (port == 0 || port > highest_port) {
        complain(port_text, "Not a port");
        exit_with_usage();
    }
    return {.family = AF_INET, .port = be16::from_host(u16(port)), .address = address, .zero = {}};
}

int open_socket(int type)
{
    long sock = sys::socket(AF_INET, type, 0);
    if (!check("socket", sock))
        sys::exit(exit_status);
    return int(sock);
}

// On every address of this machine.
void bind_port(int sock, const char* port)
{
    inet_socket_address local = endpoint(INADDR_ANY, port);
    if (!check(port, sys::bind(sock, &local, sizeof local)))
        sys::exit(exit_status);
}

void connect_to(int sock, endpoint_operands peer_text)
{
    inet_socket_address peer = endpoint(address_operand(peer_text.host), peer_text.port);
    if (!check(peer_text.host, sys::connect(sock, &peer, sizeof peer)))
        sys::exit(exit_status);
}

void print_connection(const char* port)
{
    descriptor listener{open_socket(SOCK_STREAM)};
    int reuse = 1; // a port whose last connection is still closing
    sys::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    bind_port(listener, port);
    if (!check(port, sys::listen(listener, backlog)))
        return;
    descriptor connection{sys::accept(listener, nullptr, nullptr)};
    if (!check(port, connection))
        return;
    for_each_piece(connection, port, [](std::string_view piece) {
        put(piece);
        return true;
    });
}

// Each read of standard input is sent as it comes: on a terminal, a line as it is typed.
void send_stream(endpoint_operands peer)
{
    descriptor sock{open_socket(SOCK_STREAM)};
    connect_to(sock, peer);
    for_each_piece(standard_input, "-", [&](std::string_view piece) {
        return check(peer.host, write_all(sock, piece));
    });
}

void print_datagrams(const char* port, long count)
{
    std::vector<char> datagram(largest_datagram); // only this command needs the room
    descriptor sock{open_socket(SOCK_DGRAM)};
    bind_port(sock, port);
    for (long each = 0; each < count; each++) {
        long size = sys::recv(sock, datagram.data(), datagram.size(), 0);
        if (!check(port, size))
            return;
        put({datagram.data(), size_t(size)});
    }
}

// A datagram for each line, and one for what follows the last newline. A line too long for one
// goes in several, none of which could overflow the receiving socket.
void send_datagrams(endpoint_operands peer)
{
    descriptor sock{open_socket(SOCK_DGRAM)};
    connect_to(sock, peer);
    std::string line;
    auto send_line = [&] {
        bool sent = check(peer.host, sys::send(sock, line.data(), line.size(), 0));
        line.clear();
        return sent;
    };
    bool sent_all = for_each_piece(standard_input, "-", [&](std::string_view piece) {
        for (char character : piece) {
            line += character;
            if ((character == '\n' || line.size() == longest_sent) && !send_line())
                return false;
        }
        return true;
    });
    if (sent_all && !line.empty())
        send_line();
}

} // namespace

void command_tcp(const invocation& call)
{
    std::string_view verb = call.operands[0];
    if (verb == "listen" && call.operands.size() == 2)
        print_connection(call.operands[1]);
    else if (verb == "connect" && call.operands.size() == 3)
        send_stream({call.operands[1], call.operands[2]});
    else
        exit_with_usage();
}

void command_udp(const invocation& call)
{
    std::string_view verb = call.operands[0];
    if (verb == "listen")
        print_datagrams(call.operands[1],
                        call.operands.size() > 2 ? number_operand(call.operands[2]) : 1);
    else if (verb == "send" && call.operands.size() == 3)
        send_datagrams({call.operands[1], call.operands[2]});
    else
        exit_with_usage();
}
