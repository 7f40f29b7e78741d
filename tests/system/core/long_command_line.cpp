// The word that finds its list full ends the command line.
// @cmdline root=/dev/ram3 kbd-resetX ramdisk_size=5000 1 2 3  5 6 7 8 9 e=1 init=/bin/sh
// @expect RAM disks of 5000K size
// @remove /sbin/init
// @path /etc/init

#include "support/harness.h"

TEST_CASE(eight_words_are_passed_on)
{
    REQUIRE_EQ(program_arguments.size(), 9);
    CHECK_EQ(program_arguments[4], "");
    CHECK_EQ(program_arguments[8], "8");
    CHECK_EQ(environment[2], nullptr);
    CHECK_EQ(file_text("/proc/sys/kernel/real-root-dev"), "259\n");
}
