// ICMP: the control socket through which every ICMP message leaves, the table of errors that
// transports report for destination-unreachable codes, and the rate limit of error messages.
//
// Most of it runs in the network bottom half, which never preempts itself on one processor.
#pragma once

#include "network/dst.h"
#include "network/skbuff.h"
#include "network/socket.h"

namespace icmp_type {
constexpr u8 echo_reply = 0;
constexpr u8 dest_unreachable = 3;
constexpr u8 source_quench = 4;
constexpr u8 redirect = 5;
constexpr u8 echo_request = 8;
constexpr u8 time_exceeded = 11;
constexpr u8 parameter_problem = 12;
constexpr u8 timestamp = 13;
constexpr u8 timestamp_reply = 14;
constexpr u8 info_request = 15;
constexpr u8 info_reply = 16;
constexpr u8 address_mask = 17;
constexpr u8 address_mask_reply = 18;
constexpr u8 highest = 18;
} // namespace icmp_type

// Codes of destination-unreachable messages.
namespace icmp_unreachable {
constexpr u8 network = 0;
constexpr u8 host = 1;
constexpr u8 protocol = 2;
constexpr u8 port = 3;
constexpr u8 fragmentation_needed = 4;
constexpr u8 source_route_failed = 5;
constexpr u8 highest = 15;
} // namespace icmp_unreachable

constexpr u8 ICMP_PROHIBITED = 13; // the unreachable code of a filtered destination
constexpr u8 ICMP_REDIRECT_HOST = 1;
constexpr u8 ICMP_TTL_EXCEEDED = 0;  // time exceeded in transit
constexpr u8 ICMP_FRAGMENT_TIME = 1; // time exceeded in reassembly

constexpr u32 ICMP_HEADER_BYTES = 8;

struct icmp_header {
    u8 type;
    u8 code;
    u16 checksum;
    be32 rest; // the type's own word

    // Of a fragmentation-needed message, in the low half of the rest word.
    u16 next_hop_mtu() const { return rest.host() & 0xffff; }
    // Of a parameter problem, in the top byte: the offset of the byte at fault.
    u8 problem_pointer() const { return rest.host() >> 24; }
};
static_assert(sizeof(icmp_header) == ICMP_HEADER_BYTES);

// The ICMP header of a received message, and the datagram it quotes after it.
inline const icmp_header& icmp_header_of(const skbuff& buffer)
{
    return *reinterpret_cast<const icmp_header*>(buffer.transport_header);
}
inline u8* icmp_quoted_datagram(const skbuff& buffer)
{
    return buffer.transport_header + ICMP_HEADER_BYTES;
}

struct icmp_error_entry {
    s32 error; // positive
    u8 fatal;
};

// By destination-unreachable code, 0 to 15.
extern const icmp_error_entry icmp_error_map[icmp_unreachable::highest + 1];

// Tunables, in ticks where they are rates.
extern int sysctl_icmp_echo_ignore_all;
extern int sysctl_icmp_echo_ignore_broadcasts;
extern int sysctl_icmp_ignore_bogus_error_responses;
extern int sysctl_icmp_destunreach_time;
extern int sysctl_icmp_timeexceed_time;
extern int sysctl_icmp_paramprob_time;
extern int sysctl_icmp_echoreply_time;

// Whether another error may go by the route now; spends a token if so. A rate of 0 always allows.
bool icmp_rate_allow(dst& route, u32 rate);

// Reports an error about a received packet to its sender. Sends nothing when the packet may not be
// answered.
void icmp_send(skbuff& offending, u8 type, u8 code, u32 info);

// The receive entry of protocol 1.
int icmp_receive(skbuff& buffer, unsigned length);

// The first of the built-in protocols, which the family registers in order.
struct inet_protocol_handler;
extern inet_protocol_handler icmp_protocol;

// Counts a message about to leave.
void icmp_count_out(u8 type);

// A kernel socket of the family that only sends. It lives in `inode_room`, room for an inode that
// no file system knows and that is never released, and leaves its transport's table at once.
// Once per protocol, at start-up.
socket* inet_control_socket_create(const net_family& family, int protocol, void* inode_room,
                                   const char* name);

extern socket* icmp_control_socket;
void icmp_control_socket_init(const net_family& family);
