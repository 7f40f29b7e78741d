// The options of one IPv4 datagram, parsed: where each option sits in the header and what is
// still to be filled in. A record that a socket option made carries its option bytes after it.
#pragma once

#include "lib/byte_order.h"

// Option kinds, the first byte of each option.
namespace ip_option {
constexpr u8 end = 0;
constexpr u8 noop = 1;
constexpr u8 record_route = 7;
constexpr u8 timestamp = 68;
constexpr u8 loose_route = 131;
constexpr u8 strict_route = 137;
constexpr u8 router_alert = 148;
constexpr u8 copied = 0x80; // in the kind: into every fragment
} // namespace ip_option

// Values of the low four bits of a timestamp option's fourth byte; the high four count overflows.
namespace ip_timestamp {
constexpr u8 times_only = 0;
constexpr u8 address_and_time = 1;
constexpr u8 prespecified = 3;
} // namespace ip_timestamp

// Bits of `ip_options_record::flags`.
namespace ip_options_flag {
constexpr u8 set_by_user = 0x01;
constexpr u8 data_in_record = 0x02;
constexpr u8 strict_route = 0x04;
constexpr u8 source_route_hit = 0x08;     // this host is the current hop
constexpr u8 changed = 0x10;              // the header checksum must be computed again
constexpr u8 record_route_address = 0x20; // needs an address
constexpr u8 timestamp_time = 0x40;       // needs a time
constexpr u8 timestamp_address = 0x80;    // needs an address
} // namespace ip_options_flag

constexpr size_t IP_OPTIONS_MAX = 40; // bytes of options after the 20 of the header

// Each offset counts from the start of the IP header; 0 means the option is absent.
struct ip_options_record {
    be32 first_hop; // of a user's source route, taken off its list
    u8 length = 0;  // of all options; of a user's block a multiple of 4
    u8 source_route = 0;
    u8 record_route = 0;
    u8 timestamp = 0;
    u8 flags = 0;
    u8 router_alert = 0;
    u16 reserved = 0;
    u8 data[]; // with `data_in_record`, in header order
};
static_assert(sizeof(ip_options_record) == 12);
