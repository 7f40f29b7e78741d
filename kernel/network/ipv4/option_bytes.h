// The byte work on IPv4 options, apart from buffers, routes and clocks: what it needs of those
// it is given. Offsets in a record count from the start of an IP header; a user's block stands
// where the header's options would, 20 bytes in.
#pragma once

#include "network/ip.h"
#include "network/ip_option_record.h"

// A record with room for the longest options after it.
struct ip_options_block {
    alignas(ip_options_record) u8 storage[sizeof(ip_options_record) + IP_OPTIONS_MAX];

    ip_options_record& record() { return *reinterpret_cast<ip_options_record*>(storage); }
};

struct option_parse_context {
    bool received = false;          // a datagram's header, else a user's block
    bool may_use_raw = false;       // a user's block may hold kinds we do not know
    be32 specific_destination = {}; // of the datagram's route: what record route stores
    be32 now = {};                  // the timestamp to store
    bool (*is_remote_unicast)(be32 address) = nullptr; // routing would send it to another host
};

// Checks the `record.length` bytes at `options` and fills in the record; a received datagram
// also gets the slots that this host fills. On a fault, -EINVAL and `problem` the offset of the
// offending byte from the header's start.
int ip_options_parse(ip_options_record& record, u8* options, const option_parse_context& context,
                     unsigned& problem);

// The options of a reply to the datagram whose header and parsed record are given: record route
// and timestamp copied with room noted, a source route reversed to end at `answering_address`.
// `is_local` tells whether a prespecified timestamp address is this host's.
int ip_options_reverse(ip_options_record& reply, const u8* header,
                       const ip_options_record& received, be32 answering_address,
                       bool (*is_local)(be32 address));

// Overwrites the options that only the first fragment carries with no-operation bytes.
void ip_options_strip_bytes(u8* header, ip_options_record& record);

// Puts a user's block back as it was given.
void ip_options_undo(ip_options_record& record);

// Writes `record`'s options into `header` and keeps the parsed copy in `written`. `source` and
// `now` fill the slots that still need them; a fragment after the first drops record route and
// timestamp.
void ip_options_write_bytes(u8* header, ip_options_record& written, const ip_options_record& record,
                            be32 destination, be32 source, be32 now, bool later_fragment);

// Milliseconds since midnight UTC, in network order, as the timestamp option wants them.
inline be32 ip_option_time(u32 seconds, u32 microseconds)
{
    constexpr u32 seconds_a_day = 86400;
    return to_be32((seconds % seconds_a_day) * 1000 + microseconds / 1000);
}
