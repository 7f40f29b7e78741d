// IPv4 addresses as a user types them.
#pragma once

#include "lib/byte_order.h"
#include "runtime/output.h"

#include <optional>
#include <string_view>

// Dotted decimal, or nothing.
std::optional<be32> parse_address(std::string_view text);

// Exits with a complaint and the usage unless the text is dotted decimal.
be32 address_operand(const char* text);

// Dotted decimal, or a name that /etc/hosts gives an address; or nothing.
std::optional<be32> host_address(std::string_view name);

formatted dotted(be32 address);
