// Conversions between IPv4 addresses and dotted-decimal text. Nothing here sleeps.

#include "lib/format.h"
#include "network/inet_text.h"

namespace {

char shared_text[IP_ADDRESS_TEXT];

} // namespace

char* ip_address_text(be32 address, char (&text)[IP_ADDRESS_TEXT])
{
    u32 value = address.host();
    bounded_writer(text).print("%u.%u.%u.%u", value >> 24, value >> 16 & 0xff, value >> 8 & 0xff,
                               value & 0xff);
    return text;
}

const char* in_ntoa(be32 address)
{
    return ip_address_text(address, shared_text);
}

be32 in_aton(const char* text)
{
    constexpr unsigned parts = 4;
    u32 address = 0;
    for (unsigned part = 0; part < parts; ++part) {
        address <<= 8;
        if (*text == '\0')
            continue;
        u32 value = 0;
        while (*text != '\0' && *text != '.')
            value = value * 10 + static_cast<u32>(*text++ - '0');
        address |= value;
        if (*text == '.')
            ++text;
    }
    return to_be32(address);
}
