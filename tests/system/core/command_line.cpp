// Options are taken out of the command line, and the rest goes to the program that it names.
// @cmdline a b init=/bin/x c d=1 debug panic=5 panic=6,7 reserve=0x3f8,8 profile= console=0
// @path /bin/x

#include "support/harness.h"

TEST_CASE(the_words_after_init_reach_the_program)
{
    REQUIRE_EQ(program_arguments.size(), 2);
    CHECK_EQ(program_arguments[1], "c");
    CHECK_EQ(environment[2], "d=1");
    CHECK_EQ(environment[3], nullptr);
}

TEST_CASE(the_options_have_taken_effect)
{
    CHECK_EQ(word_at(file_text("/proc/sys/kernel/printk"), 0), "10");
    CHECK_EQ(file_text("/proc/sys/kernel/panic"), "5\n");
    CHECK_CONTAINS(file_text("/proc/ioports"), "03f8-03ff : reserved\n");

    // The file starts with the bytes of code that share a counter.
    CHECK(file_text("/proc/profile").starts_with(std::string_view{"\4\0\0\0\0\0\0\0", 8}));
}
