/*
 * Exits at once with status 0, whatever its arguments.
 */
#include "runtime/program.h"

int program_main(argument_list)
{
    return 0;
}
