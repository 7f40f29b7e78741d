// What IPv4 does with options on buffers: each of these works on a datagram's header and the
// record in its control area.
#pragma once

#include "network/ip_options.h"

struct route_cache_entry;

// With no record, parses a received datagram's header into its control area; with no buffer,
// checks a user's block in the record; with both, the options already in the buffer's header.
int ip_options_compile(ip_options_record* record, skbuff* buffer);
int ip_options_from_user(ip_options_record*& result, const u8* data, size_t length, bool from_user);
void ip_options_write(skbuff& buffer, const ip_options_record& record, be32 destination,
                      const route_cache_entry& route, bool fragment);
int ip_options_reply(ip_options_record& reply, skbuff& buffer);
void ip_options_strip_uncopied(skbuff& buffer);
void ip_options_restore_user(ip_options_record& record);
void ip_options_forwarded(skbuff& buffer);
int ip_options_source_route_input(skbuff& buffer);
