// IPv4 addresses as dotted-decimal text, and back.
#pragma once

#include "lib/byte_order.h"

constexpr size_t IP_ADDRESS_TEXT = 16; // "255.255.255.255" and its terminator

// Into one buffer that every call overwrites: for messages only.
const char* in_ntoa(be32 address);
char* ip_address_text(be32 address, char (&text)[IP_ADDRESS_TEXT]);

// Four dot-separated decimal parts, missing ones 0. Characters are not checked for digits.
be32 in_aton(const char* text);
