// The formatter behind `printk`, `panic` and every text of /proc.

#include "lib/format.h"
#include "lib/sprintf.h"

#include "lib/string.h"

#include <algorithm>

namespace {

// Negative, so that the arithmetic needs no special case: as a width it leaves no padding, as a
// precision no extra zeros. It must differ from 0, since a precision of 0 cuts a string to nothing
// while an absent one prints it whole.
constexpr int ABSENT = -1;

// No text of the kernel is longer than a page. A wider field, asked for by a stray argument,
// would only have an unbounded `sprintf` pad past its buffer.
constexpr s64 WIDEST_FIELD = 4096;

// What stands between a "%" and its conversion letter.
struct field_layout {
    bool zero_padded = false;
    bool plus_sign = false;
    bool space_sign = false;
    bool left_justified = false;
    bool alternate = false;
    bool half_word = false;
    int width = ABSENT;
    int precision = ABSENT;
};

// Returns whether the character was a flag. The end of the format is not one, so the loop in
// take_layout stops there.
bool take_flag(char flag, field_layout& layout)
{
    switch (flag) {
    case '-':
        return layout.left_justified = true;
    case '+':
        return layout.plus_sign = true;
    case ' ':
        return layout.space_sign = true;
    case '#':
        return layout.alternate = true;
    case '0':
        return layout.zero_padded = true;
    default:
        return false;
    }
}

// Wide, since the magnitude of the most negative int does not fit in one.
s64 take_count(const char*& format, va_list& arguments)
{
    if (*format != '*')
        return simple_strtoul(format, &format, 10);
    ++format;
    return va_arg(arguments, int);
}

int bounded_count(s64 count)
{
    // Clamped before it is narrowed: 4294967295 becomes 4096, where a plain cast to int would give
    // -1, the mark of an absent count.
    return static_cast<int>(std::clamp<s64>(count, 0, WIDEST_FIELD));
}

field_layout take_layout(const char*& format, va_list& arguments)
{
    field_layout layout;
    // Flags may come in any order, and must go before the width is read: in "%08x" the 0 is a flag
    // and the width is 8.
    while (take_flag(*format, layout))
        ++format;

    if (*format == '*' || is_digit(*format)) {
        s64 width = take_count(format, arguments);
        if (width < 0) {
            width = -width;
            layout.left_justified = true;
        }
        layout.width = bounded_count(width);
    }
    if (*format == '.') {
        ++format;
        // A negative count from a "*" becomes 0 here, not ABSENT.
        layout.precision = bounded_count(take_count(format, arguments));
    }
    // Takes one length letter at most. An l or L changes nothing, because the integer conversions
    // read 32-bit arguments anyway.
    if (*format == 'h' || *format == 'l' || *format == 'L')
        layout.half_word = *format++ == 'h';
    return layout;
}

void format_text(bounded_writer& out, std::string_view text, const field_layout& layout)
{
    // May be negative, when the text is wider than its field or no width was given; repeat then
    // writes nothing.
    int padding = layout.width - static_cast<int>(text.size());
    if (!layout.left_justified)
        out.repeat(' ', padding);
    out.append(text);
    if (layout.left_justified)
        out.repeat(' ', padding);
}

// `alphabet` holds the digits of the base; `prefix` is a sign or the mark of the alternate form.
void format_number(bounded_writer& out, u32 value, std::string_view alphabet,
                   std::string_view prefix, const field_layout& layout)
{
    // Sized by the longest case, the largest u32 in octal: 11 digits, with one byte to spare.
    char buffer[sizeof "37777777777"];
    char* first = std::end(buffer);
    // The digits come out lowest first, so they are stored backwards from the end. Testing after
    // the first digit makes 0 print as "0".
    do {
        *--first = alphabet[value % alphabet.size()];
        value /= alphabet.size();
    } while (value);

    int digits = static_cast<int>(std::end(buffer) - first);
    int zeros = std::max(layout.precision - digits, 0);
    // What the field has left after the prefix, the precision's zeros and the digits. For 42 under
    // "%+05d" that is 5 - 1 - 0 - 2 = 2, which gives "+0042".
    int padding = layout.width - static_cast<int>(prefix.size()) - zeros - digits;

    // Padding with spaces goes before the prefix, but padding with zeros after it, so that a sign
    // or "0x" stays in front. Left justification overrides the zero flag.
    if (!layout.left_justified && !layout.zero_padded)
        out.repeat(' ', padding);
    out.append(prefix);
    if (!layout.left_justified && layout.zero_padded)
        out.repeat('0', padding);
    out.repeat('0', zeros);
    out.append({first, std::end(buffer)});
    if (layout.left_justified)
        out.repeat(' ', padding);
}

constexpr std::string_view OCTAL_DIGITS = "01234567";
constexpr std::string_view DECIMAL_DIGITS = "0123456789";
constexpr std::string_view LOWER_HEX_DIGITS = "0123456789abcdef";
constexpr std::string_view UPPER_HEX_DIGITS = "0123456789ABCDEF";

void format_signed(bounded_writer& out, s32 value, const field_layout& layout)
{
    if (layout.half_word)
        value = static_cast<s16>(value);
    // Negated as unsigned, since -2147483648 has no positive s32; its magnitude comes out as
    // 2147483648.
    if (value < 0)
        return format_number(out, -static_cast<u32>(value), DECIMAL_DIGITS, "-", layout);

    const char* sign = layout.plus_sign ? "+" : layout.space_sign ? " " : "";
    format_number(out, value, DECIMAL_DIGITS, sign, layout);
}

void format_unsigned(bounded_writer& out, u32 value, std::string_view alphabet,
                     std::string_view mark, const field_layout& layout)
{
    if (layout.half_word)
        value = static_cast<u16>(value);
    format_number(out, value, alphabet, layout.alternate ? mark : "", layout);
}

void format_string(bounded_writer& out, const char* text, const field_layout& layout)
{
    if (!text)
        text = "<NULL>";
    // The precision bounds the search for the terminator too, so a text without one can be printed
    // if its length is given as the precision.
    size_t limit = layout.precision == ABSENT ? SIZE_MAX : layout.precision;
    format_text(out, {text, strnlen(text, limit)}, layout);
}

void format_pointer(bounded_writer& out, const void* pointer, field_layout layout)
{
    // Without a width, an address gets all of its 8 digits: 0x1000 prints as 00001000.
    if (layout.width == ABSENT) {
        layout.width = 2 * sizeof(u32);
        layout.zero_padded = true;
    }
    format_unsigned(out, address_of(pointer), LOWER_HEX_DIGITS, "0x", layout);
}

void convert(bounded_writer& out, char conversion, const field_layout& layout, va_list& arguments)
{
    switch (conversion) {
    case 'c': {
        char character = static_cast<char>(va_arg(arguments, int));
        // The length is given outright, so a zero character is written like any other.
        return format_text(out, {&character, 1}, layout);
    }
    case 's':
        return format_string(out, va_arg(arguments, const char*), layout);
    case 'p':
        return format_pointer(out, va_arg(arguments, const void*), layout);
    case 'n':
        *va_arg(arguments, int*) = static_cast<int>(out.length());
        return;
    case 'd':
    case 'i':
        return format_signed(out, va_arg(arguments, s32), layout);
    case 'u':
        return format_unsigned(out, va_arg(arguments, u32), DECIMAL_DIGITS, "", layout);
    case 'o':
        return format_unsigned(out, va_arg(arguments, u32), OCTAL_DIGITS, "0", layout);
    case 'x':
        return format_unsigned(out, va_arg(arguments, u32), LOWER_HEX_DIGITS, "0x", layout);
    case 'X':
        return format_unsigned(out, va_arg(arguments, u32), UPPER_HEX_DIGITS, "0X", layout);
    // A "%" that ends the format prints itself, as "%%" does.
    case '%':
    case '\0':
        return out.put('%');
    // An unknown letter is shown after its "%" and takes no argument, but its flags and width are
    // lost: "%5q" prints "%q".
    default:
        out.put('%');
        return out.put(conversion);
    }
}

} // namespace

void bounded_writer::put(char character)
{
    if (!room()) {
        overflowed_ = true;
        return;
    }
    buffer_[length_++] = character;
    // Written again after each character, so the text is terminated at every moment; room must
    // therefore keep a byte for it.
    buffer_[length_] = '\0';
}

void bounded_writer::append(std::string_view text)
{
    for (char character : text)
        put(character);
}

void bounded_writer::repeat(char character, int count)
{
    // Stopping at the first overflow saves going through the rest of a wide field. A count of 0 or
    // less does nothing, which the padding above relies on.
    for (; count > 0 && !overflowed_; --count)
        put(character);
}

void bounded_writer::truncate(size_t length)
{
    // Can only shorten. Clearing the overflow mark lets writing go on from the cut.
    length_ = std::min(length, length_);
    buffer_[length_] = '\0';
    overflowed_ = false;
}

void bounded_writer::vprint(const char* format, va_list arguments)
{
    va_list rest;
    // The helpers advance the list by reference, each going on where the last one stopped. A copy
    // is a true va_list even where a parameter of that type is only a pointer.
    va_copy(rest, arguments);
    while (*format) {
        char character = *format++;
        if (character != '%') {
            put(character);
            continue;
        }
        field_layout layout = take_layout(format, rest);
        convert(*this, *format, layout, rest);
        // At the end of the format there is no letter to step over, and a step would carry the
        // loop past the terminator.
        if (*format)
            ++format;
    }
    va_end(rest);
}

void bounded_writer::print(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vprint(format, arguments);
    va_end(arguments);
}

// Prints all of the text or none of it. An overflow left from before the call also gives false,
// and is cleared.
bool bounded_writer::print_whole(const char* format, ...)
{
    size_t before = length_;
    va_list arguments;
    va_start(arguments, format);
    vprint(format, arguments);
    va_end(arguments);

    if (!overflowed_)
        return true;
    truncate(before);
    return false;
}

int vsprintf(char* buffer, const char* format, va_list arguments)
{
    // The limit is no limit at all, so the caller's buffer must have room for the whole text and
    // its terminator.
    bounded_writer out{buffer, SIZE_MAX};
    out.vprint(format, arguments);
    return static_cast<int>(out.length());
}

int sprintf(char* buffer, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int length = vsprintf(buffer, format, arguments);
    va_end(arguments);
    return length;
}
