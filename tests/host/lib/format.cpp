// Fields at the limits of an int: the arithmetic stays in range and the field stays bounded.
// @source kernel/lib/format.cpp
// @source kernel/lib/parse.cpp
// @sanitize

#include "lib/format.h"

#include <climits>
#include <gtest/gtest.h>
#include <string>

namespace {

// Prints into a bounded buffer and compares length, beginning and end of the text, since whole
// fields of 4096 characters would be unwieldy to spell out. Extreme widths and precisions come
// first, ordinary fields after them.
constexpr size_t widest_field = 4096;

std::string formatted(const char* format, auto... arguments)
{
    // With room for three of the widest fields, it is the field's own limit that sets the lengths
    // below, not the end of the buffer. The returned string is a copy, so the next call may
    // overwrite the text.
    static char text[3 * widest_field];
    bounded_writer out{text, sizeof text};
    out.print(format, arguments...);
    return {out.data(), out.length()};
}

} // namespace

TEST(format, extreme_widths_and_precisions_are_bounded)
{
    // A negative width means left-justified, but INT_MIN has no positive counterpart in an int. A
    // sign or 0x comes on top of the 4096 digits.
    const struct {
        std::string text;
        size_t length;
        std::string ends;
    } cases[] = {
        {formatted("%*d|", INT_MIN, 7), widest_field + 1,
         "7" + std::string(widest_field - 1, ' ') + "|"},
        {formatted("%*d|", INT_MAX, 7), widest_field + 1, " 7|"},
        {formatted("%.*d", INT_MAX, -5), widest_field + 1, "005"},
        {formatted("%#.*x", INT_MAX, 0xab), widest_field + 2, "0ab"},
        {formatted("%+*.*d", INT_MAX, INT_MAX, 1), widest_field + 1, "001"},
        {formatted("%99999999999d|", 3), widest_field + 1, " 3|"},
        {formatted("%.*s|", INT_MIN, "abc"), 1, "|"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text.size(), c.length) << c.text.substr(0, 16);
        EXPECT_TRUE(c.text.ends_with(c.ends)) << c.text.substr(c.text.size() - 8);
    }
    EXPECT_EQ(formatted("%.*d", INT_MAX, -5).front(), '-');
    EXPECT_EQ(formatted("%#.*x", INT_MAX, 0xab).substr(0, 3), "0x0");
}

TEST(format, ordinary_fields_are_as_before)
{
    EXPECT_EQ(formatted("%-5d|%05d|%.3d|%*d", 42, -42, 7, -4, 9), "42   |-0042|007|9   ");
    EXPECT_EQ(formatted("%#o %#X %p", 8, 255, reinterpret_cast<void*>(0x1234)),
              "010 0XFF 00001234");
}
