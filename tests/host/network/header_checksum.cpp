// The IPv4 header checksum against a sum of 16-bit pieces, on a word and off one, over headers
// whose words carry out of 32 bits.

#include "kernel/include/network/ip.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Pieces are added in the byte order of the machine, and the result is compared in that order too.
// A last odd byte would be left out, so the length must be even.
u16 reference(const std::vector<u8>& bytes)
{
    u32 sum = 0;
    for (size_t at = 0; at + 1 < bytes.size(); at += 2) {
        u16 piece;
        std::memcpy(&piece, &bytes[at], sizeof piece);
        sum += piece;
    }
    // Folding a carry back in can carry again, hence the loop. Twenty bytes of 0xff sum to
    // 0x9fff6, which folds to 0xffff, and the complement is 0.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u16>(~sum);
}

std::vector<u8> pattern(size_t length, u8 first, u8 step)
{
    std::vector<u8> bytes(length);
    for (size_t at = 0; at < length; ++at)
        bytes[at] = static_cast<u8>(first + at * step);
    return bytes;
}

TEST(HeaderChecksum, MatchesThePiecewiseSumOnAndOffAWord)
{
    const std::vector<u8> headers[] = {
        std::vector<u8>(IP_HEADER_MIN, 0),    std::vector<u8>(IP_HEADER_MIN, 0xff),
        std::vector<u8>(IP_HEADER_MAX, 0xff), pattern(IP_HEADER_MIN, 0x45, 37),
        pattern(IP_HEADER_MAX, 0xf0, 251),    pattern(22, 0x81, 13), // even, but not whole words
    };
    for (const std::vector<u8>& header : headers) {
        // The array is aligned to a word, so offset 2 puts the header on a half-word only. The
        // four spare bytes keep the longest header inside at that offset.
        for (size_t offset : {0U, 2U}) {
            alignas(u32) std::array<u8, IP_HEADER_MAX + 4> room{};
            std::memcpy(room.data() + offset, header.data(), header.size());
            EXPECT_EQ(ip_header_checksum(room.data() + offset, header.size()), reference(header))
                << header.size() << " bytes from " << static_cast<int>(header[0]) << " at "
                << offset;
        }
    }
}

TEST(HeaderChecksum, IsZeroOverAHeaderThatHoldsItsOwn)
{
    alignas(u32) std::array<u8, IP_HEADER_MAX> bytes{};
    for (size_t at = 0; at < bytes.size(); ++at)
        bytes[at] = static_cast<u8>(0xe7 - at * 29);
    auto& header = *reinterpret_cast<ip_header*>(bytes.data());
    header.version_length = static_cast<u8>(IP_VERSION << 4 | IP_HEADER_MAX / 4);
    // The pattern leaves junk in the checksum field, which must not count towards the new sum.
    // With the right value stored, the whole header folds to 0xffff, whose complement is 0.
    ip_send_check(header);
    EXPECT_EQ(ip_header_checksum(bytes.data(), IP_HEADER_MAX), 0);
    EXPECT_EQ(reference({bytes.begin(), bytes.end()}), 0);
}

} // namespace
