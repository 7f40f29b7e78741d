// Fields of headers as the wire has them, most significant byte first, and the Internet checksum
// over them, for programs that build or read frames and datagrams themselves.
#pragma once

#include "lib/types.h"

#include <stddef.h>
#include <string.h>

inline void put16(u8* at, u16 value)
{
    at[0] = static_cast<u8>(value >> 8);
    at[1] = static_cast<u8>(value);
}

inline u16 get16(const u8* at)
{
    return static_cast<u16>(at[0] << 8 | at[1]);
}

// The ones' complement sum of the bytes, folded to 16 bits.
inline u16 ones_complement_sum(const u8* bytes, size_t length)
{
    u32 sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<u32>(bytes[i]) << 8 | bytes[i + 1];
    if (length & 1)
        sum += static_cast<u32>(bytes[length - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u16>(sum);
}

// What goes into a checksum field so that the bytes sum to all ones.
inline u16 internet_checksum(const u8* bytes, size_t length)
{
    return static_cast<u16>(~ones_complement_sum(bytes, length));
}

// The body of an ARP message for IPv4 over Ethernet; a target link address of null is left zero,
// as in a request.
constexpr size_t ARP_LENGTH = 28;
constexpr u16 ARP_ETHERNET_HARDWARE = 1;
constexpr u16 ARP_IPV4 = 0x0800;
constexpr u8 ARP_LINK_LENGTH = 6;
constexpr u8 ARP_IPV4_LENGTH = 4;

inline void put_arp_message(u8* body, u16 operation, const u8* sender_link, const u8* sender_ip,
                            const u8* target_link, const u8* target_ip)
{
    memset(body, 0, ARP_LENGTH);
    put16(body, ARP_ETHERNET_HARDWARE);
    put16(body + 2, ARP_IPV4);
    body[4] = ARP_LINK_LENGTH;
    body[5] = ARP_IPV4_LENGTH;
    put16(body + 6, operation);
    memcpy(body + 8, sender_link, ARP_LINK_LENGTH);
    memcpy(body + 14, sender_ip, ARP_IPV4_LENGTH);
    if (target_link)
        memcpy(body + 18, target_link, ARP_LINK_LENGTH);
    memcpy(body + 24, target_ip, ARP_IPV4_LENGTH);
}
