// The first process. It brings the loopback interface up and runs the start-up script, if there is
// one, then keeps a shell running on the serial port and collects every orphan. It must never exit.

#include "runtime/calls.h"
#include "runtime/output.h"
#include "runtime/program.h"

namespace {

constexpr const char* terminal_path = "/dev/ttyS0";
constexpr const char* shell_path = "/bin/sh";
constexpr const char* ifconfig_path = "/sbin/ifconfig";
constexpr const char* start_up_script = "/etc/rc";
constexpr int cannot_start = 125;
constexpr time_span retry_delay{.seconds = 5};

void complain(const char* path, int error)
{
    print_to(standard_error, "init: %s: %s\n", path, error_text(error));
}

// The first terminal that the leader of a new session opens becomes its controlling terminal.
void take_terminal()
{
    sys::setsid();
    int terminal = sys::open(terminal_path, O_RDWR);
    if (terminal < 0)
        return complain(terminal_path, terminal);
    for (int standard : {standard_input, standard_output, standard_error})
        sys::dup2(terminal, standard);
    if (terminal > standard_error)
        sys::close(terminal);
}

// Gives the shell's wait status.
int run_shell(const char* script = nullptr)
{
    pid_t shell = sys::fork();
    if (shell < 0) {
        complain(shell_path, shell);
        return wait_status::exited(cannot_start);
    }
    if (shell == 0) {
        take_terminal();
        const char* arguments[] = {"sh", script, nullptr};
        complain(shell_path, sys::execve(shell_path, arguments, environment));
        sys::exit(cannot_start);
    }

    int status = 0;
    while (sys::waitpid(-1, &status, 0) != shell) {
    }
    return status;
}

// Nothing in the kernel brings the loopback interface up: its address and its state come from here.
void bring_up_loopback()
{
    pid_t child = sys::fork();
    if (child < 0)
        return complain(ifconfig_path, child);
    if (child == 0) {
        const char* arguments[] = {"ifconfig", "lo", "127.0.0.1", "up", nullptr};
        complain(ifconfig_path, sys::execve(ifconfig_path, arguments, environment));
        sys::exit(cannot_start);
    }
    int status = 0;
    while (sys::waitpid(-1, &status, 0) != child) {
    }
}

} // namespace

int program_main(argument_list)
{
    if (int error = sys::mount("proc", "/proc", "proc", 0, nullptr))
        complain("/proc", error);
    bring_up_loopback();
    if (sys::access(start_up_script, R_OK) == 0)
        run_shell(start_up_script);
    for (;;) {
        if (run_shell() == wait_status::exited(cannot_start))
            sys::nanosleep(&retry_delay, nullptr);
    }
}
