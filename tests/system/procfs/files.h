// Looking at the files of /proc.
#pragma once

#include "runtime/directory.h"
#include "support/harness.h"

// With a space after each name.
inline std::string names_in(const char* path)
{
    std::string names;
    for (const std::string& name : list_directory(path).value_or({}))
        names += name + ' ';
    return names;
}

inline std::string read_in_pieces(const char* path, size_t piece_size)
{
    descriptor file{sys::open(path, O_RDONLY)};
    std::string text, piece(piece_size, '\0');
    for (long count; (count = sys::read(file, piece.data(), piece_size)) > 0;)
        text.append(piece, 0, count);
    return text;
}

// What opening the file and reading a byte gives.
inline long try_reading(const char* path)
{
    char byte;
    return read_file(path, {&byte, 1});
}

// The target, or the number of the error.
inline std::string target_of(const char* link)
{
    char target[64];
    long length = sys::readlink(link, target, sizeof target);
    return length < 0 ? formatted("%ld", length).c_str() : std::string(target, length);
}

inline stat_record attributes_of(const char* path)
{
    stat_record attributes{};
    CHECK_EQ(sys::lstat(path, &attributes), 0, "%s", path);
    return attributes;
}

inline int count_words(std::string_view text)
{
    int count = 0;
    while (!take_word(text).empty())
        ++count;
    return count;
}

inline long number_at(std::string_view text, int index)
{
    return parse_number(word_at(text, index)).value_or(INT32_MIN);
}
