// Descriptors that close themselves, and whole files.
#pragma once

#include "runtime/calls.h"

#include <span>
#include <string_view>

// Holds the result of a call that opens something: a descriptor or the negative error number.
class descriptor : pinned {
public:
    explicit descriptor(long number) : number_(number) {}

    ~descriptor()
    {
        if (number_ >= 0)
            sys::close(number_);
    }

    operator int() const { return number_; }
    int error() const { return number_ < 0 ? number_ : 0; }

private:
    int number_;
};

// Reads until the buffer is full or the input ends. Gives the count or the negative error number.
long read_fully(int descriptor, std::span<char> buffer);

// The same, from the start of a file.
long read_file(const char* path, std::span<char> buffer);

// Creates the file, or replaces what it holds. Gives 0 or the negative error number.
int write_file(const char* path, std::string_view text, mode_t mode = 0644);
