// The formatter, the number parsers and the string routines, which programs share with the kernel.

#include "support/harness.h"

// Some of these formats are wrong on purpose.
#pragma clang diagnostic ignored "-Wformat"

TEST_CASE(conversions)
{
    // A negative width from an argument means left-aligned, so %*d with -4 and 7 gives "7   ". A
    // minus sign overrides zero padding, and a precision without digits counts as 0.
    const struct {
        formatted actual;
        const char* expected;
    } cases[] = {
        {formatted("%5d|%-5d|%05d|%-05d|%*d", 42, 42, -42, 42, -4, 7),
         "   42|42   |-0042|42   |7   "},
        {formatted("%#x %#o %#X %#06x", 255, 8, 255, 1), "0xff 010 0XFF 0x0001"},
        {formatted("%+d % d %i %6.3d", 5, 5, INT32_MIN, -7), "+5  5 -2147483648   -007"},
        {formatted("%.3s|%*s|%-3c|%s|%.s", "abcdef", 4, "x", 'y', nullptr, "z"),
         "abc|   x|y  |<NULL>|"},
        {formatted("%p %2p", 0x1234, 0x1234), "00001234 1234"},
        {formatted("%hd %hu %u %lo", 65535, -1, -1, -1), "-1 65535 4294967295 37777777777"},
        {formatted("%q %% %"), "%q % %"},
    };
    for (const auto& each : cases)
        CHECK_EQ(each.actual.c_str(), each.expected);
}

TEST_CASE(a_writer_stays_inside_its_buffer)
{
    char buffer[] = "########";
    // The writer is told of 6 bytes, so the last two # stand guard behind its end.
    bounded_writer out{buffer, 6};
    CHECK(out.print_whole("%d", 123));
    // 3 + 3 characters and the terminator need 7 bytes. print_whole then writes nothing, while
    // print below fills up what is left and cuts.
    CHECK(!out.print_whole("%d", 456));
    CHECK_EQ(buffer, "123");
    out.print("%1000000000s", "x");
    CHECK(out.overflowed());
    CHECK_EQ(std::string_view(buffer, 8), std::string_view("123  \0##", 8));
}

TEST_CASE(numbers)
{
    // Only a lower-case 0x before a hex digit selects base 16, and only when the base is 0; "0x"
    // alone is a 0 with "x" left over. 4294967297 is 2^32 + 1 and wraps to 1.
    const struct {
        const char* text;
        unsigned base;
        long value;
        const char* rest;
    } cases[] = {
        {"0x1fg", 0, 31, "g"},     {"0x", 0, 0, "x"},      {"0178", 0, 15, "8"},
        {"0X10", 0, 0, "X10"},     {"0x10", 16, 0, "x10"}, {"-12a", 0, -12, "a"},
        {"4294967297", 10, 1, ""},
    };
    for (const auto& each : cases) {
        const char* rest;
        CHECK_EQ(signed_strtoul(each.text, &rest, each.base), each.value, "%s", each.text);
        CHECK_EQ(rest, each.rest);
    }

    option_numbers numbers;
    char list[] = "1,-2,3abc";
    CHECK(!get_options(list, numbers));
    CHECK(numbers.count == 3 && numbers.values[1] == -2);
    // Ten numbers fill the table, and the result points at the first one left out.
    char too_many[] = "1,2,3,4,5,6,7,8,9,10,11";
    CHECK_EQ(get_options(too_many, numbers), "11");
}

TEST_CASE(strings)
{
    // strtok writes terminators into the text, so it has to be an array and not a literal.
    char words[] = "  a b ";
    CHECK_EQ(strtok(words, " "), "a");
    CHECK_EQ(strtok(nullptr, " "), "b");
    CHECK(!strtok(nullptr, " "));

    char joined[8] = "ab";
    CHECK_EQ(strncat(joined, "cdef", 2), "abcd");
    CHECK_EQ(strrchr("a/b/c", '/'), "/c");
    CHECK_EQ(strnicmp("Hello", "hELLo!", 5), 0);
    // The sixth character decides: the end of "Hello" sorts before '!'.
    CHECK(strnicmp("Hello", "hELLo!", 6) < 0);
}
