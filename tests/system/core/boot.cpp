// What the first process is given.
// @expect Orvek version
// @match Calibrating delay loop\.\.\. delay rate [0-9]+\.[0-9][0-9]
// @expect Checking for 'wait' instruction...  unavailable.

#include "support/harness.h"

TEST_CASE_IN_INIT(the_first_process_starts_as_root_on_the_console)
{
    CHECK_EQ(sys::getpid(), 1);
    CHECK_EQ(sys::getppid(), 0);
    CHECK_EQ(program_arguments.size(), 1);
    CHECK_EQ(program_arguments[0], "init");
    CHECK_EQ(environment[0], "HOME=/");
    CHECK_EQ(environment[1], "TERM=orvek");
    for (int number = 0; number <= 3; number++)
        CHECK_EQ(sys::fcntl(number, F_GETFL), number < 3 ? long{O_RDWR} : -EBADF);

    utsname names;
    sys::uname(&names);
    CHECK_EQ(names.system_name, "Orvek");
    CHECK_EQ(names.node_name, "(none)");
    CHECK_EQ(names.machine, "mips");

    capability_header header{CAPABILITY_VERSION, 0};
    capability_data sets;
    sys::capget(&header, &sets);
    CHECK(sets.effective == 0xfffffeff && sets.permitted == ~0U && sets.inheritable == 0xfffffeff);

    resource_limit stack;
    sys::getrlimit(RLIMIT_STACK, &stack);
    CHECK(stack.current == 8 * MB && stack.maximum == RLIM_INFINITY);
}
