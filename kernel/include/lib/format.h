// Text formatting. Nothing here sleeps, allocates or writes past the end of its buffer.
//
// Conversions are c s p n % o x X d i u, with the usual flags, width and precision. Numbers are
// 32 bits wide, or 16 with "h".
#pragma once

#include "lib/types.h"

#include <stdarg.h>
#include <string_view>

// Appends text to a buffer of known size and keeps it zero-terminated. What does not fit is cut.
class bounded_writer : pinned {
public:
    // `size` counts the terminator and is at least 1.
    bounded_writer(char* buffer, size_t size) : buffer_(buffer), capacity_(size - 1)
    {
        buffer_[0] = '\0';
    }

    template <size_t Size>
    explicit bounded_writer(char (&buffer)[Size]) : bounded_writer(buffer, Size)
    {}

    void put(char character);
    void append(std::string_view text);
    void repeat(char character, int count);
    [[gnu::format(printf, 2, 3)]] void print(const char* format, ...);
    [[gnu::format(printf, 2, 0)]] void vprint(const char* format, va_list arguments);

    // Prints all of the text or none of it, and tells which.
    [[gnu::format(printf, 2, 3)]] bool print_whole(const char* format, ...);

    // Takes back everything after the first `length` characters.
    void truncate(size_t length);

    char* data() const { return buffer_; }
    size_t length() const { return length_; }
    size_t room() const { return capacity_ - length_; }
    std::string_view text() const { return {buffer_, length_}; }

    // Whether something was cut since the last `truncate`.
    bool overflowed() const { return overflowed_; }

private:
    char* buffer_;
    size_t capacity_;
    size_t length_ = 0;
    bool overflowed_ = false;
};
