// The parts of the user runtime that every other test leans on.

#include "support/harness.h"

#include <string>

TEST_CASE(calls_carry_six_arguments_and_errors)
{
    REQUIRE_EQ(write_file("/tmp/digits", "0123456789"), 0);
    descriptor file{sys::open("/tmp/digits", O_RDONLY)};
    char middle[3];
    // Offset 4 gives the digits "456", so a misplaced argument would show in the text or the
    // count.
    CHECK_EQ(sys::pread(file, middle, sizeof middle, 4), sizeof middle);
    CHECK_EQ(std::string_view(middle, sizeof middle), "456");
    // pread has not moved the file position, so there is data to copy and the bad pointer must be
    // what fails.
    CHECK_EQ(sys::read(file, bad_pointer(), 1), -EFAULT);
}

TEST_CASE(freed_blocks_are_used_again)
{
    auto grow_a_string = [] {
        std::string text;
        for (int count = 0; count < 10000; count++)
            text += char('a' + count % 26);
        // 10000 % 26 is 16, so the last letter has index 15, which is 'p'.
        CHECK(text.ends_with("lmnop"));
    };
    // The first run may extend the heap. The second needs the same blocks and must find them among
    // those already freed, leaving the end where it was.
    grow_a_string();
    address_t end_of_heap = sys::brk(0);
    grow_a_string();
    CHECK_EQ(sys::brk(0), end_of_heap);
}

TEST_CASE(numbers_are_parsed_whole_or_not_at_all)
{
    // Stands for an empty result, so no row may contain 99 as a number. A long has 32 bits here:
    // 4294967295 wraps to -1, and one more no longer fits.
    constexpr long refused = 99;
    constexpr struct {
        const char* text;
        long value;
    } rows[] = {{"0", 0},      {"-12", -12},   {"4294967295", -1}, {"4294967296", refused},
                {"", refused}, {"-", refused}, {"12a", refused}};
    for (auto [text, value] : rows)
        CHECK_EQ(parse_number(text).value_or(refused), value, "parsing \"%s\"", text);
}
