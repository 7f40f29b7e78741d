// The records that TCP keeps beside its area of the sock: the segment record in a buffer's
// control area, the bind bucket of a local port, a pending connection request, a connection in
// TIME-WAIT, and the operation tables that tie TCP to the address family and to its requests.
//
// The lookup tables and buckets change with bottom halves held off, since the network bottom half
// reads them; a request and its listener belong to whoever holds the listener's user lock.
#pragma once

#include "abi/socket.h"
#include "lib/user_ptr.h"
#include "network/ip_options.h"
#include "network/sock.h"

struct dst;
struct tcp_header;

// Bits of a segment's flags, as in the header.
namespace tcp_flag {
constexpr u8 fin = 0x01;
constexpr u8 syn = 0x02;
constexpr u8 rst = 0x04;
constexpr u8 psh = 0x08;
constexpr u8 ack = 0x10;
constexpr u8 urg = 0x20;
} // namespace tcp_flag

// Bits of `tcp_segment_info::sacked`.
namespace tcp_sacked {
constexpr u8 acknowledged = 0x01; // by a SACK block
constexpr u8 retransmitted = 0x02;
} // namespace tcp_sacked

// Kept in the control area of every buffer that TCP sends or receives, after IPv4's part.
struct tcp_segment_info {
    u32 seq;
    u32 end_seq; // `seq` + data + 1 for a SYN + 1 for a FIN
    u32 when;    // tick of the last send, and the timestamp sent
    u8 flags;    // `tcp_flag` bits to send
    u8 sacked;
    u16 urgent_ptr; // to send, host order
    u32 ack_seq;    // of a received segment
};

inline tcp_segment_info& tcp_segment(skbuff& buffer)
{
    return buffer.control<tcp_segment_info, IPV4_CONTROL_PART>();
}

// Bits of `tcp_bind_bucket::flags`.
namespace tcp_bucket_flag {
constexpr u16 locked = 0x1;     // a bind claimed the port; without it and owners, it is collected
constexpr u16 fast_reuse = 0x2; // every owner set SO_REUSEADDR and none listens
constexpr u16 picked = 0x4;     // by the port search, and not yet claimed by a bind
} // namespace tcp_bucket_flag

// One per local port in use; objects of the cache "tcp_bind_bucket".
struct tcp_bind_bucket {
    u16 port = 0; // host order
    u16 flags = 0;
    chain_link link = {};   // on its bind-table chain
    sock_port_chain owners; // socks and TIME-WAIT buckets bound to the port
};
static_assert(sizeof(tcp_bind_bucket) == 16);

struct open_request;

// One record, of IPv4's requests.
struct open_request_ops {
    int (*resend_synack)(sock& listener, open_request& request);
    void (*release)(open_request& request);
    void (*send_reset)(skbuff& received);
};

// A connection request that a listener received; objects of the cache "tcp_open_request".
struct open_request {
    open_request* next = nullptr; // of the same listener
    u32 peer_isn = 0;
    u32 our_isn = 0;
    be16 peer_port;
    u16 mss = 0; // agreed for the connection
    u8 synack_count = 0;
    u8 spare = 0;
    u16 snd_scale : 4 = 0; // the peer's window shift
    u16 rcv_scale : 4 = 0; // ours
    u16 use_timestamps : 1 = 0;
    u16 use_sack : 1 = 0;
    u16 use_window_scale : 1 = 0;
    u16 : 5;
    u32 window_clamp = 0; // 0 until the first SYN-ACK is built
    u32 rcv_window = 0;   // likewise
    u32 ts_recent = 0;    // the peer's timestamp to echo
    u32 expires = 0;      // tick at which the SYN-ACK is due again; 0 once a child exists
    const open_request_ops* ops = nullptr;
    sock* child = nullptr;
    be32 local_addr;
    be32 peer_addr;
    ip_options_record* ip_options = nullptr; // echo of the SYN's, or null
};
static_assert(sizeof(open_request) == 56);

// A connection in TIME-WAIT, which has given up its sock; objects of the cache "tcp_tw_bucket".
// `state` is always `sock_state::time_wait`.
struct tcp_tw_bucket : sock_lookup_fields {
    u32 rcv_next = 0;
    const struct tcp_family_ops* family_ops = nullptr;
    tcp_bind_bucket* bucket = nullptr;
    chain_link death_link = {}; // on its TIME-WAIT slot's list
    s32 death_slot = 0;         // 0 to 7
};
static_assert(sizeof(tcp_tw_bucket) == 72);

inline tcp_tw_bucket& tw_bucket_of(sock_lookup_fields& fields)
{
    return static_cast<tcp_tw_bucket&>(fields);
}

// What TCP asks of the address family. One record, IPv4's.
struct tcp_family_ops {
    int (*transmit)(skbuff& buffer);
    void (*set_checksum)(sock& sk, tcp_header& header, int length, skbuff& buffer);
    int (*rebuild_header)(sock& sk); // 0 or -1
    int (*connection_request)(sock& listener, skbuff& buffer, u32 initial_sequence);
    sock* (*create_child)(sock& listener, skbuff& buffer, open_request& request, dst* route);
    sock_lookup_fields* (*lookup_sock)(skbuff& buffer, const tcp_header& header);
    int network_header_len;
    int (*setsockopt)(sock& sk, int level, int name, user_ptr<const void> value, int length);
    int (*getsockopt)(sock& sk, int level, int name, user_ptr<void> value, user_ptr<int> length);
    void (*fill_peer_address)(sock& sk, socket_address& address);
    int address_len;
};
