/*
 * Parses a script line by keeping a view of what is left of it and cutting words off the front.
 * peek() finds the next word without using it up, take() removes it once it has been accepted, and
 * refuse() turns an unacceptable one into a UsageError. The view owns no characters, so the line
 * must outlive the object that reads it.
 */
#include "run/words.h"

#include "support/log.h"

#include <charconv>
#include <cmath>

namespace sim {

namespace {

constexpr double longest_time = 1e18;

std::optional<u32> to_number(std::string_view digits, int base)
{
    u32 value = 0;
    const auto [end, error] = std::from_chars(digits.begin(), digits.end(), value, base);
    // The number must reach the end of the word: "12ab" stops early and is refused, just as an
    // empty or overflowing word is.
    if (error != std::errc{} || end != digits.end())
        return std::nullopt;
    return value;
}

std::optional<u32> to_number(std::string_view word)
{
    return word.starts_with("0x") ? to_number(word.substr(2), 16) : to_number(word, 10);
}

} // namespace

void Words::refuse(const std::string& expected)
{
    const std::string found(peek());
    throw UsageError("expected " + expected + (found.empty() ? "" : ", not " + found));
}

std::string_view Words::peek()
{
    while (!rest_.empty() && std::isspace(u8(rest_[0])))
        rest_.remove_prefix(1);
    // At ';' or '#' this is empty, as at the end of the line, so a command that lacks a word never
    // takes one from the next command.
    return rest_.substr(0, rest_.find_first_of(" \t\r\n;#"));
}

bool Words::next_command()
{
    while (peek().empty() && rest_.starts_with(';'))
        rest_.remove_prefix(1);
    return !peek().empty();
}

bool Words::take(std::string_view expected)
{
    if (peek() != expected)
        return false;
    rest_.remove_prefix(expected.size());
    return true;
}

std::string Words::word()
{
    std::string found(peek());
    if (found.empty())
        refuse("a name");
    take(found);
    return found;
}

u32 Words::number(u32 lowest, u32 highest)
{
    const std::optional<u32> value = to_number(peek());
    if (!value || *value < lowest || *value > highest)
        refuse(format("a number from %u to %u", lowest, highest));
    take(peek());
    return *value;
}

u32 Words::number_or(u32 fallback)
{
    return to_number(peek()) ? number() : fallback;
}

Time Words::time()
{
    const std::string_view found = peek();
    double amount = -1;
    // "1.5ms" leaves "ms" here and 1.5 in amount, which makes 150000. Without digits amount stays
    // -1, so a bare "s" fails the range check.
    const std::string_view unit(std::from_chars(found.begin(), found.end(), amount).ptr,
                                found.end());
    const Time scale = unit.empty() || unit == "s" ? second
                       : unit == "ms"              ? millisecond
                       : unit == "us"              ? microsecond
                                                   : 0;
    const double span = amount * double(scale);
    // Written as a negated range so that a NaN, which from_chars accepts, is refused too.
    if (!scale || !(span >= 0 && span < longest_time))
        refuse("a time");
    take(found);
    return std::llround(span);
}

char Words::take_letter()
{
    if (rest_.empty())
        refuse("a closing quote");
    const char letter = rest_[0];
    rest_.remove_prefix(1);
    return letter;
}

char Words::escaped_letter()
{
    switch (const char letter = take_letter()) {
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case '\\':
    case '"':
        return letter;
    case 'x':
        // Braces evaluate from left to right, so the first letter taken is the high digit: \x41
        // gives 'A'.
        if (const auto value = to_number(std::string{take_letter(), take_letter()}, 16))
            return char(*value);
        [[fallthrough]];
    default:
        throw UsageError("unknown escape in a text");
    }
}

std::string Words::text()
{
    if (!peek().starts_with('"'))
        refuse("a text in double quotes");
    take_letter();
    std::string letters;
    for (char letter; (letter = take_letter()) != '"';)
        letters += letter == '\\' ? escaped_letter() : letter;
    return letters;
}

} // namespace sim
