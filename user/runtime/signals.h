// Handling and naming signals.
#pragma once

#include "abi/signal.h"

#include <optional>
#include <string_view>

// Both give 0 or the negative error number. `disposition` is SIG_DFL or SIG_IGN.
int handle_signal(int signal, void (*handler)(int), u32 flags = 0);
int set_disposition(int signal, address_t disposition);

// Names are without "SIG". A signal that has none gives "?".
const char* signal_name(int signal);
std::optional<int> signal_by_name(std::string_view name);
