// What a program is started with.
#pragma once

#include <span>
#include <string_view>

// The arguments, the program's own name first. A null pointer follows the last.
using argument_list = std::span<const char* const>;

// Every program defines this; its result is the exit status.
int program_main(argument_list arguments);

extern argument_list program_arguments;
extern const char* const* environment;

// Where the kernel left the stack pointer: at the argument count.
extern const long* initial_stack;

// Null if the variable is not set.
const char* environment_value(std::string_view name);

// The part of a path after its last slash.
const char* base_name(const char* path);
