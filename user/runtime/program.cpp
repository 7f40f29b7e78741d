/*
 * Holds what the program was started with and looks things up by name or path; results point into
 * the existing strings, not into copies.
 */
#include "runtime/program.h"

#include <string.h>

argument_list program_arguments;
const char* const* environment;
const long* initial_stack;

const char* environment_value(std::string_view name)
{
    for (const char* const* entry = environment; *entry; entry++) {
        // The '=' check keeps a search for PATH from stopping at PATHS=x.
        if (std::string_view(*entry).starts_with(name) && (*entry)[name.size()] == '=')
            return *entry + name.size() + 1;
    }
    return nullptr;
}

const char* base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}
