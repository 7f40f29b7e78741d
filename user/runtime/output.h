// Formatted text. Nothing is buffered: one print is one write.
#pragma once

#include "lib/format.h"

constexpr int standard_input = 0;
constexpr int standard_output = 1;
constexpr int standard_error = 2;

// These give 0 or the negative error number.
int write_all(int descriptor, std::string_view text);
[[gnu::format(printf, 1, 2)]] int print(const char* format, ...);
[[gnu::format(printf, 2, 3)]] int print_to(int descriptor, const char* format, ...);

// A short text made on the stack: sys::open(formatted("/proc/%d/stat", pid), O_RDONLY).
class formatted {
public:
    [[gnu::format(printf, 2, 3)]] explicit formatted(const char* format, ...);

    const char* c_str() const { return text_; }
    operator const char*() const { return text_; }
    operator std::string_view() const { return text_; }

private:
    char text_[512];
};

// What a negative error number means.
const char* error_text(int error);
