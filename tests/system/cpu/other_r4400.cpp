// A secondary cache, and the vector for its coherency exceptions.
// @sim --caches --prid 0x0440 --config 0x104058c0 --r4000-context
// @helper cache_workout
// @expect Secondary cache sized at 1024K linesize 32
// @expect Setting up secondary cache functions
// @expect Using generic R4000 TLB exception handler

#include "support/harness.h"

TEST_CASE(coherency_exceptions_are_counted_and_survived)
{
    // The vector works on the last address that faulted, which has to be a mapped one.
    for (const char* line : {"exception 31 user", "exception 14 user", "exception 31 user"}) {
        volatile char* fresh = map_anonymous(1);
        *fresh = line[0];
        simulator(line);
    }
    CHECK_CONTAINS(file_text("/proc/cpuinfo"), "VCED exceptions\t\t: 2\nVCEI exceptions\t\t: 1\n");
}

TEST_CASE(pages_are_kept_through_both_caches)
{
    CHECK_EQ(run_program({"/bin/cache_workout"}), 0);
}
