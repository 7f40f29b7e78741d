// Between the kernel log and the consoles. Interrupts are masked in both routines.
#pragma once

#include "core/console.h"

#include <string_view>

void write_to_consoles(std::string_view text);

// Shows a new console what it has missed of the unread log.
void replay_log(console& target);
