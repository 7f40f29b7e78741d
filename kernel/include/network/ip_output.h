// Building IPv4 datagrams for the transports.
#pragma once

#include "lib/byte_order.h"

struct dst;
struct ip_options_record;
struct route_cache_entry;
struct skbuff;
struct sock;

// The bit of the message flags that asks a send not to wait for buffer space.
constexpr unsigned MSG_DONTWAIT_FLAG = 0x40;

// Fills `count` bytes at `into` with the payload from `offset` on; non-zero on a fault.
using ip_copy_routine = int(const void* data, u8* into, u32 offset, u32 count);

// What a send's control messages asked for.
struct ip_send_cookie {
    be32 address; // that source-route options end at
    s32 interface_index = 0;
    const ip_options_record* options = nullptr;
};

// Whether the sock's datagrams along the route forbid fragmenting.
bool ip_dont_fragment(sock& sk, const dst& route);

// The payload of `length` bytes, with a header unless the sock writes its own. 0 or an error.
int ip_send_datagram(sock& sk, ip_copy_routine* copy, const void* data, u32 length,
                     const ip_send_cookie& cookie, route_cache_entry& route, unsigned flags);
// A TCP segment of the buffer's sock; the buffer is consumed.
void ip_send_segment(skbuff& buffer);
int ip_prepend_header_and_send(skbuff& buffer, sock& sk, be32 destination,
                               const ip_options_record* options);

// The pieces of a reply that TCP's control sock sends: the checksum runs over them, and goes into
// the transport header at `checksum_index` (in 16-bit words from the payload's start, 0 for none).
struct control_reply_parts {
    struct {
        const void* address;
        u32 length;
    } pieces[2];
    unsigned count;
    u32 checksum;
    unsigned checksum_index;
};

// Answers the sender of `received` with `length` bytes of `parts`, echoing its options.
void ip_send_control_reply(sock& control, skbuff& received, control_reply_parts& parts, u32 length);
