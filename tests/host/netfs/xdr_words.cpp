// Opaque data and strings in XDR words, as the protocols encode and decode them.
// @source kernel/netfs/rpc/xdr.cpp

#include "netfs/rpc/xdr.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <string_view>

namespace {

constexpr u32 WORD = sizeof(be32);

using words = std::array<be32, 300>;

// Fills the words with a pattern that no encoder writes.
words dirty()
{
    words buffer;
    buffer.fill(be32::from_raw(0xa5a5a5a5));
    return buffer;
}

const u8* bytes(const words& buffer)
{
    return reinterpret_cast<const u8*>(buffer.data());
}

TEST(xdr, opaque_data_is_padded_with_zeros_to_a_word)
{
    words buffer = dirty();
    u8 five[] = {1, 2, 3, 4, 5};
    be32* end = xdr_encode_netobj(buffer.data(), {.len = sizeof five, .data = five});
    EXPECT_EQ((end - buffer.data()) * WORD, 12U);
    const u8 expected[] = {0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes(buffer), expected, sizeof expected), 0);

    xdr_netobj decoded;
    EXPECT_EQ(xdr_decode_netobj(buffer.data(), decoded), end);
    EXPECT_EQ(decoded.len, 5U);
    EXPECT_EQ(std::memcmp(decoded.data, five, sizeof five), 0);
}

TEST(xdr, an_opaque_longer_than_1024_bytes_is_refused)
{
    for (u32 length : {XDR_MAX_NETOBJ, XDR_MAX_NETOBJ + 1}) {
        words buffer = dirty();
        buffer[0] = to_be32(length);
        xdr_netobj decoded;
        be32* end = xdr_decode_netobj(buffer.data(), decoded);
        if (length > XDR_MAX_NETOBJ)
            EXPECT_EQ(end, nullptr);
        else
            EXPECT_EQ(end, buffer.data() + 1 + length / WORD);
    }
}

// A string whose length is a whole number of words has no padding for its terminator, so it
// moves back over its length word; any other ends in its padding.
TEST(xdr, decoded_strings_are_terminated_in_place)
{
    struct row {
        std::string_view text;
        size_t offset; // of the decoded string in the buffer
    };
    for (row each : {row{"abc", WORD}, row{"abcd", 0}, row{"", 0}, row{"hello", WORD}}) {
        words buffer = dirty();
        std::string terminated{each.text};
        be32* after = xdr_encode_string(buffer.data(), terminated.c_str());
        char* text = nullptr;
        u32 length = 99;
        EXPECT_EQ(
            xdr_decode_string(buffer.data(), buffer.data() + buffer.size(), text, &length, 16),
            after);
        EXPECT_EQ(length, each.text.size());
        EXPECT_EQ(reinterpret_cast<u8*>(text) - bytes(buffer), static_cast<ptrdiff_t>(each.offset));
        EXPECT_EQ(std::string_view{text}, each.text);
    }
}

TEST(xdr, strings_beyond_the_maximum_or_the_data_are_refused)
{
    words buffer = dirty();
    xdr_encode_string(buffer.data(), "seventeen bytes!!");
    char* text = nullptr;
    EXPECT_EQ(xdr_decode_string(buffer.data(), buffer.data() + buffer.size(), text, nullptr, 16),
              nullptr);
    EXPECT_NE(xdr_decode_string(buffer.data(), buffer.data() + buffer.size(), text, nullptr, 17),
              nullptr);

    // Cut after the length word and two of the string's five words: nothing is touched.
    buffer = dirty();
    xdr_encode_string(buffer.data(), "abcdefghijklmnopq");
    be32 saved = buffer[0];
    EXPECT_EQ(xdr_decode_string(buffer.data(), buffer.data() + 3, text, nullptr, 100), nullptr);
    EXPECT_EQ(buffer[0], saved);
    EXPECT_EQ(xdr_decode_string(buffer.data(), buffer.data(), text, nullptr, 100), nullptr);
}

TEST(xdr, fixed_opaque_data_must_have_its_length)
{
    words buffer = dirty();
    u8 handle[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    be32* end = xdr_encode_netobj(buffer.data(), {.len = sizeof handle, .data = handle});
    u8 copy[8] = {};
    EXPECT_EQ(xdr_decode_fixed_opaque(buffer.data(), copy, sizeof copy), end);
    EXPECT_EQ(std::memcmp(copy, handle, sizeof handle), 0);
    EXPECT_EQ(xdr_decode_fixed_opaque(buffer.data(), copy, 4), nullptr);
}

TEST(xdr, the_constants_have_their_values)
{
    xdr_constants_init();
    EXPECT_EQ(xdr_one.host(), 1U);
    EXPECT_EQ(rpc_garbage_args.host(), 4U);
    EXPECT_EQ(rpc_system_err.host(), 5U);
    EXPECT_EQ(rpc_autherr_tooweak.host(), 5U);
}

} // namespace
