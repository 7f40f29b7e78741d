// Stops. When it is continued, it runs the program that its argument names, with the same
// arguments.

#include "runtime/calls.h"
#include "runtime/program.h"

int program_main(argument_list arguments)
{
    sys::kill(sys::getpid(), SIGSTOP);
    return sys::execve(arguments[1], arguments.data(), environment);
}
