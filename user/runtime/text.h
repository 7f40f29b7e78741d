// Taking text apart.
#pragma once

#include <optional>
#include <string_view>

// Removes and returns the text before the first `separator`, and drops the separator.
std::string_view take_until(std::string_view& text, char separator);

// Removes and returns the next word; empty when only white space is left.
std::string_view take_word(std::string_view& text);

// Word number `index`, from 0.
std::string_view word_at(std::string_view text, int index);

// The whole text as a number, which may be negative or fill all 32 bits.
std::optional<long> parse_number(std::string_view text, unsigned base = 10);

// The decimal number that is the next word after `label`, or -1.
long number_after(std::string_view text, std::string_view label);
