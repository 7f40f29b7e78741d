// Dotted-decimal text of IPv4 addresses, both ways.
// @source kernel/network/ipv4/address_text.cpp
// @source kernel/lib/format.cpp
// @source kernel/lib/parse.cpp

#include "network/inet_text.h"

#include <gtest/gtest.h>
#include <string_view>

// Converts addresses from text and to text, with the numbers written so that the first octet is
// the highest byte. The text is read leniently: an empty string is address 0.
TEST(address_text, parts_that_are_missing_count_as_zero)
{
    const struct {
        const char* text;
        u32 address;
    } cases[] = {
        {"1.2.3.4", 0x01020304},
        {"10.1", 0x0a010000},
        {"127.0.0.1", 0x7f000001},
        {"255.255.255.255", 0xffffffff},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(in_aton(c.text), to_be32(c.address)) << c.text;
}

TEST(address_text, the_first_octet_is_printed_first)
{
    char text[IP_ADDRESS_TEXT];
    EXPECT_EQ(std::string_view(ip_address_text(to_be32(0xc0a80105), text)), "192.168.1.5");
    // This form takes no buffer from the caller, so its text is compared at once.
    EXPECT_EQ(std::string_view(in_ntoa(to_be32(0xffffffff))), "255.255.255.255");
    EXPECT_EQ(std::string_view(in_ntoa(be32{})), "0.0.0.0");
}
