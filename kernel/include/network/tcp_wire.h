// The TCP header as the wire has it, and the option bytes that this stack writes and reads.
//
// Options sit at any byte offset, so they are read and written bytewise.
#pragma once

#include "lib/byte_order.h"

constexpr unsigned TCP_HEADER_MIN = 20;
constexpr unsigned TCP_HEADER_MAX = 60;

struct tcp_header {
    be16 source;
    be16 dest;
    be32 seq;
    be32 ack_seq;
    u8 data_offset; // the header length in words, in the high four bits
    u8 flags;       // `tcp_flag` bits
    be16 window;
    u16 check; // as the ones'-complement sum leaves it
    be16 urgent_ptr;

    unsigned length() const { return (data_offset >> 4) * 4U; }
    u8* options() { return reinterpret_cast<u8*>(this) + TCP_HEADER_MIN; }
    const u8* options() const { return reinterpret_cast<const u8*>(this) + TCP_HEADER_MIN; }
    // The word at offset 12: offset, flags and window, as the fast path compares it.
    be32 prediction_word() const { return load_unaligned<be32>(&data_offset); }
};
static_assert(sizeof(tcp_header) == TCP_HEADER_MIN);

// Option kinds and lengths.
namespace tcp_option {
constexpr u8 end = 0;
constexpr u8 nop = 1;
constexpr u8 mss = 2;
constexpr u8 window_scale = 3;
constexpr u8 sack_permitted = 4;
constexpr u8 sack = 5;
constexpr u8 timestamp = 8;

constexpr u8 mss_length = 4;
constexpr u8 window_scale_length = 3;
constexpr u8 sack_permitted_length = 2;
constexpr u8 timestamp_length = 10;
constexpr u8 sack_block_length = 8;
} // namespace tcp_option
