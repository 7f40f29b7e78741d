// Zero-terminated strings, character classes and number parsing. Nothing here sleeps or allocates.
//
// `memcpy`, `memmove` and `memset` are written for the processor. `memcmp` tells equal from
// unequal; its sign is no ordering.
#pragma once

#include "lib/types.h"

#include <string.h>
#include <string_view>

// Compares like `strncmp`, but takes upper-case letters for lower-case ones.
int strnicmp(const char* left, const char* right, size_t limit);

// Where `strtok` continues.
extern char* ___strtok;

// Copies as much as fits, and fills the rest of `destination`, at least one byte, with zeros.
template <size_t Size>
void copy_string(char (&destination)[Size], std::string_view source)
{
    size_t length = source.size() < Size ? source.size() : Size - 1;
    memcpy(destination, source.data(), length);
    memset(destination + length, 0, Size - length);
}

namespace character_class {
constexpr u8 upper = 0x01;
constexpr u8 lower = 0x02;
constexpr u8 digit = 0x04;
constexpr u8 control = 0x08;
constexpr u8 punctuation = 0x10;
constexpr u8 space = 0x20;
constexpr u8 hex_digit = 0x40;
constexpr u8 blank = 0x80;
} // namespace character_class

// The classes of every byte, read as ISO 8859-1.
struct character_table {
    u8 classes[256];
};
extern const character_table _ctype;

inline bool has_class(u8 character, u8 classes)
{
    return _ctype.classes[character] & classes;
}

inline bool is_digit(u8 character)
{
    return has_class(character, character_class::digit);
}

inline bool is_space(u8 character)
{
    return has_class(character, character_class::space);
}

inline u8 to_lower(u8 character)
{
    return has_class(character, character_class::upper) ? character + ('a' - 'A') : character;
}

inline u8 to_upper(u8 character)
{
    return has_class(character, character_class::lower) ? character - ('a' - 'A') : character;
}

// Base 0 goes by the prefix: "0x" is hexadecimal and "0" octal. `end` may be null.
unsigned long simple_strtoul(const char* text, const char** end, unsigned base);
long signed_strtoul(const char* text, const char** end, unsigned base);

struct option_numbers {
    static constexpr int capacity = 10;

    int count = 0;
    int values[capacity] = {};
};

// Reads comma-separated integers. Returns the text after them, or null if no comma followed the
// last one.
char* get_options(char* text, option_numbers& numbers);
