// The IPv4 header as the wire has it, and its checksum.
#pragma once

#include "lib/byte_order.h"

constexpr u8 IP_VERSION = 4;
constexpr unsigned IP_HEADER_MIN = 20; // bytes, without options
constexpr unsigned IP_HEADER_MAX = 60; // with the longest options
constexpr unsigned IP_MAX_LENGTH = 65535;
constexpr unsigned IP_MIN_MTU = 68; // every link must carry a datagram this long
constexpr unsigned IP_MAX_MTU = 65520;
constexpr u8 IP_DEFAULT_TTL = 64;

// Bits of the fragment word, in host order.
namespace ip_fragment_bits {
constexpr u16 dont_fragment = 0x4000;
constexpr u16 more_fragments = 0x2000;
constexpr u16 offset = 0x1fff; // in 8-byte units
} // namespace ip_fragment_bits

struct ip_header {
    u8 version_length; // the version above the length in 32-bit words
    u8 tos;
    be16 total_length;
    be16 id;
    be16 fragment;
    u8 ttl;
    u8 protocol;
    u16 checksum; // as the ones'-complement sum leaves it; either order sums alike
    be32 source;
    be32 destination;

    u8 version() const { return version_length >> 4; }
    unsigned length_words() const { return version_length & 0xf; }
    unsigned length() const { return length_words() * 4; }
    u16 fragment_word() const { return fragment.host(); }
    unsigned fragment_offset() const { return (fragment_word() & ip_fragment_bits::offset) * 8; }
    bool is_fragment() const
    {
        return fragment_word() & (ip_fragment_bits::more_fragments | ip_fragment_bits::offset);
    }
    u8* options() { return reinterpret_cast<u8*>(this) + IP_HEADER_MIN; }
};
static_assert(sizeof(ip_header) == IP_HEADER_MIN);
constexpr size_t IP_SOURCE_OFFSET = offsetof(ip_header, source);
constexpr size_t IP_DESTINATION_OFFSET = offsetof(ip_header, destination);

// The folded complement of the ones'-complement sum of `length` bytes (even) at `bytes`: 0 over a
// header whose checksum is right. A header on a word, as drivers mostly leave it, is summed a word
// at a time with an end-around carry, which folds to the same sum.
inline u16 ip_header_checksum(const void* bytes, unsigned length)
{
    const u8* at = static_cast<const u8*>(bytes);
    u32 sum = 0;
    if (is_aligned(address_of(at) | length, sizeof(u32))) {
        for (const u8* end = at + length; at != end; at += sizeof(u32)) {
            u32 word = *reinterpret_cast<const u32*>(at);
            sum += word;
            sum += sum < word;
        }
    } else {
        for (unsigned i = 0; i + 1 < length; i += 2)
            sum += load_unaligned<u16>(at + i);
    }
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u16>(~sum);
}

// Computes the checksum of a header that is complete but for it.
inline void ip_send_check(ip_header& header)
{
    header.checksum = 0;
    header.checksum = ip_header_checksum(&header, header.length());
}

// The first octet of an address, which classifies it.
inline u8 ip_first_octet(be32 address)
{
    return static_cast<u8>(address.host() >> 24);
}

inline bool ipv4_is_multicast(be32 address)
{
    return (ip_first_octet(address) & 0xf0) == 0xe0;
}

inline bool ipv4_is_class_e(be32 address) // 240 and above, the limited broadcast among them
{
    return ip_first_octet(address) >= 240;
}

inline bool ipv4_is_loopback(be32 address)
{
    return ip_first_octet(address) == 127;
}

inline bool ipv4_is_zero_network(be32 address)
{
    return ip_first_octet(address) == 0;
}

inline bool ipv4_is_local_multicast(be32 address) // 224.0.0.0/24
{
    return (address.host() & 0xffffff00) == 0xe0000000;
}
