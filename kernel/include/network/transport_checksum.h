// The checksum that UDP and TCP put over their segment and the IPv4 pseudo-header.
#pragma once

#include "cpu_board/checksum.h"
#include "lib/byte_order.h"

// A partial sum folded to 16 bits.
inline u16 csum_fold_sum(u32 sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u16>(sum);
}

// The folded complement of `sum` with the pseudo-header added: 0 when a received segment is
// right, or the field to store in a sent one.
inline u16 csum_tcpudp_magic(be32 source, be32 destination, u16 length, u8 protocol, u32 sum)
{
    u64 total = static_cast<u64>(sum) + source.raw() + destination.raw() + to_be16(length).raw() +
                to_be16(protocol).raw();
    total = (total & 0xffffffff) + (total >> 32);
    return static_cast<u16>(~csum_fold_sum(static_cast<u32>(total + (total >> 32))));
}
