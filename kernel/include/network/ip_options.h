// The options of one IPv4 datagram, parsed: where each option sits in the header and what is
// still to be filled in. A received datagram keeps its record at the start of the buffer's control
// area; a record that a socket option made carries its option bytes after it.
#pragma once

#include "network/ip_option_record.h"
#include "network/skbuff.h"

// The bytes of a buffer's control area that belong to IPv4; a transport's own record follows.
constexpr size_t IPV4_CONTROL_PART = 16;

inline ip_options_record& ip_options_of(skbuff& buffer)
{
    static_assert(sizeof(ip_options_record) <= IPV4_CONTROL_PART);
    return buffer.control<ip_options_record>();
}
