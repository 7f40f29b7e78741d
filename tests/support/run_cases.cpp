// The main program of a system test.

#include "runtime/shutdown.h"
#include "support/harness.h"

namespace {

test_case* first_case;
test_case** end_of_cases = &first_case;

// Whoever the case has left behind as orphans is collected on the way.
int run_in_child(const test_case& running)
{
    pid_t child = spawn(running.body);
    int status = 0;
    for (pid_t ended = 0; ended != child && ended != -ECHILD;)
        ended = sys::waitpid(-1, &status, 0);
    return status;
}

// The kernel's own messages bypass the terminal's queue, and would cut into a line waiting there.
void announce(const char* what, const char* name)
{
    print("== %s %s\n", what, name);
    drain_terminal(standard_output);
}

bool run(const test_case& running)
{
    announce("case", running.name);
    if (running.where == test_case::place::init) {
        running.body();
        return !checks::take_failure();
    }
    int status = run_in_child(running);
    if (status & wait_status::signal_mask)
        announce("ended by signal", signal_name(status & wait_status::signal_mask));
    return status == 0;
}

} // namespace

test_case::test_case(const char* name, void (*body)(), place where)
    : name(name), body(body), where(where)
{
    *end_of_cases = this;
    end_of_cases = &next;
}

int program_main(argument_list)
{
    sys::mount("proc", "/proc", "proc", 0, nullptr);

    const char* only = environment_value("case");
    int ran = 0;
    int failed = 0;
    for (const test_case* next = first_case; next; next = next->next) {
        if (only && strcmp(only, next->name) != 0)
            continue;
        ran++;
        if (!run(*next)) {
            announce("FAILED", next->name);
            failed++;
        }
    }

    if (ran && !failed)
        print("== all cases passed\n");
    else
        print("== %d of %d cases failed\n", failed, ran);
    return shut_down(reboot_command::halt);
}
