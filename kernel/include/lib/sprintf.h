// For modules: these two trust the caller's buffer. The kernel itself uses a `bounded_writer`.
#pragma once

#include "lib/format.h"

[[gnu::format(printf, 2, 3)]] int sprintf(char* buffer, const char* format, ...);
[[gnu::format(printf, 2, 0)]] int vsprintf(char* buffer, const char* format, va_list arguments);
