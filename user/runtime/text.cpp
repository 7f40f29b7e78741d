/*
 * Cuts words and numbers out of text without copying it: the returned views point into the
 * caller's characters, which must outlive them. The `take_` functions also shorten the view they
 * are given, so repeated calls walk a text to its end.
 */
#include "runtime/text.h"

#include "lib/string.h"

#include <algorithm>

std::string_view take_until(std::string_view& text, char separator)
{
    std::string_view taken = text.substr(0, text.find(separator));
    // With no separator left, `taken` is the whole text, and its size plus 1 would run past the
    // end.
    text.remove_prefix(std::min(taken.size() + 1, text.size()));
    return taken;
}

std::string_view take_word(std::string_view& text)
{
    constexpr std::string_view white_space = " \t\r\n";
    text.remove_prefix(std::min(text.find_first_not_of(white_space), text.size()));
    std::string_view word = text.substr(0, text.find_first_of(white_space));
    text.remove_prefix(word.size());
    return word;
}

std::string_view word_at(std::string_view text, int index)
{
    while (index--)
        take_word(text);
    return take_word(text);
}

std::optional<long> parse_number(std::string_view text, unsigned base)
{
    bool negative = text.starts_with('-');
    text.remove_prefix(negative);
    if (text.empty())
        return {};

    unsigned long value = 0;
    for (char character : text) {
        // A character outside the list gives `npos`, which is no less than the base and so fails
        // like a digit too large.
        size_t digit = std::string_view("0123456789abcdef").find(to_lower(character));
        if (digit >= base || __builtin_mul_overflow(value, base, &value) ||
            __builtin_add_overflow(value, digit, &value))
            return {};
    }
    return negative ? -value : value;
}

long number_after(std::string_view text, std::string_view label)
{
    size_t at = text.find(label);
    if (at == text.npos)
        return -1;
    return parse_number(word_at(text.substr(at + label.size()), 0)).value_or(-1);
}
