// Character classes, and numbers read from text.

#include "lib/string.h"

namespace {

constexpr u8 classes_of(u8 byte)
{
    using namespace character_class;
    constexpr u8 delete_key = 0x7f;
    constexpr u8 no_break_space = 0xa0;
    constexpr u8 first_accented_upper = 0xc0;
    constexpr u8 first_accented_lower = 0xdf;
    constexpr u8 times_sign = 0xd7;
    constexpr u8 division_sign = 0xf7;
    auto within = [byte](u8 first, u8 last) { return byte >= first && byte <= last; };

    if (within('0', '9'))
        return digit | hex_digit;
    if (within('A', 'Z'))
        return byte <= 'F' ? upper | hex_digit : upper;
    if (within('a', 'z'))
        return byte <= 'f' ? lower | hex_digit : lower;
    if (byte == ' ' || byte == no_break_space)
        return space | blank;
    if (within('\t', '\r'))
        return control | space;
    if (byte < ' ' || within(delete_key, no_break_space))
        return control;
    if (byte < first_accented_upper || byte == times_sign || byte == division_sign)
        return punctuation;
    return byte < first_accented_lower ? upper : lower;
}

bool is_hex_digit(u8 character)
{
    return has_class(character, character_class::hex_digit);
}

unsigned digit_value(u8 character)
{
    return is_digit(character) ? character - '0' : to_lower(character) - 'a' + 10;
}

// Steps over the prefix that names the base.
unsigned take_base(const char*& text)
{
    if (*text != '0')
        return 10;
    ++text;
    if (text[0] != 'x' || !is_hex_digit(text[1]))
        return 8;
    ++text;
    return 16;
}

} // namespace

constinit const character_table _ctype = [] {
    character_table table{};
    for (unsigned byte = 0; byte < sizeof table.classes; ++byte)
        table.classes[byte] = classes_of(byte);
    return table;
}();

unsigned long simple_strtoul(const char* text, const char** end, unsigned base)
{
    if (base == 0)
        base = take_base(text);

    u32 value = 0;
    for (; is_hex_digit(*text) && digit_value(*text) < base; ++text)
        value = value * base + digit_value(*text);
    if (end)
        *end = text;
    return value;
}

long signed_strtoul(const char* text, const char** end, unsigned base)
{
    if (*text == '-')
        return static_cast<s32>(-simple_strtoul(text + 1, end, base));
    return static_cast<s32>(simple_strtoul(text, end, base));
}

char* get_options(char* text, option_numbers& numbers)
{
    numbers.count = 0;
    while ((*text == '-' || is_digit(*text)) && numbers.count < option_numbers::capacity) {
        numbers.values[numbers.count++] = static_cast<int>(signed_strtoul(text, nullptr, 0));
        text = strchr(text, ',');
        if (!text)
            return nullptr;
        ++text;
    }
    return text;
}
