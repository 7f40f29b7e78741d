// The IP level of the socket options of AF_INET sockets, the control data that their receives
// attach, and the queue of extended errors.
//
// Options are set and read by tasks; errors are queued from the network bottom half, so the error
// queue changes with interrupts masked.
#pragma once

#include "abi/inet.h"
#include "lib/user_ptr.h"
#include "network/sock.h"

// Option names at level `IPPROTO_IP`.
namespace ip_option_name {
constexpr int tos = 1;
constexpr int ttl = 2;
constexpr int hdr_included = 3;
constexpr int options = 4;
constexpr int router_alert = 5;
constexpr int receive_options = 6;
constexpr int return_options = 7;
constexpr int packet_info = 8;
constexpr int pmtu_discovery = 10;
constexpr int receive_errors = 11;
constexpr int receive_ttl = 12;
constexpr int receive_tos = 13;
constexpr int path_mtu = 14;
constexpr int multicast_interface = 32;
constexpr int multicast_ttl = 33;
constexpr int multicast_loop = 34;
constexpr int add_membership = 35;
constexpr int drop_membership = 36;
} // namespace ip_option_name

// Bits of `inet_sock_area::cmsg_flags`: what a receive attaches.
namespace ip_cmsg_flag {
constexpr u32 packet_info = 0x01;
constexpr u32 ttl = 0x02;
constexpr u32 tos = 0x04;
constexpr u32 received_options = 0x08;
constexpr u32 return_options = 0x10;
} // namespace ip_cmsg_flag

int ip_socket_option_set(sock& sk, int level, int name, user_ptr<const void> value, int length);
int ip_socket_option_get(sock& sk, int level, int name, user_ptr<void> value, user_ptr<int> length);

// The record that rides in the control area of a queued error buffer, after IPv4's part.
struct queued_error {
    extended_error report;
    u16 address_offset; // of the IPv4 address to report, from the buffer's network header
    be16 port;
};

// The receive flag that reads the queue of error reports instead of data.
constexpr unsigned MSG_ERRQUEUE = 0x2000;

// Reads the first queued error into the message: bytes copied, or an error.
int ip_read_error_queue(sock& sk, msghdr& message, int length);

// Queues a report of an error met while sending, when the sock keeps them.
void ip_queue_local_error(sock& sk, int error, be32 destination, be16 port, u32 info);

// Queues a report of an ICMP error about a datagram the sock sent, when the sock keeps them. The
// buffer holds the ICMP message; `payload` points into it, at what followed the transport header.
void ip_queue_icmp_error(sock& sk, skbuff& buffer, int error, be16 port, u32 info, u8* payload);

struct ip_send_cookie;
struct ip_options_record;
// Fills the cookie from a send's control messages. Options that they give are built into
// `built`, which the caller frees after the send.
int ip_control_message_parse(msghdr& message, ip_send_cookie& cookie, ip_options_record*& built);

// Appends the control messages that the receiving sock asked for.
void ip_cmsg_recv(msghdr& message, skbuff& buffer);
