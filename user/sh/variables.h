// The shell's variables and parameters.
#pragma once

#include "abi/types.h"
#include "sh/syntax.h"

struct shell_parameters {
    word_list positional; // $0 and on
    int last_status;      // $?
    pid_t shell_pid;      // $$
    pid_t background_pid; // $!
};
extern shell_parameters parameters;

// Of a variable or a parameter; empty if it is not set.
std::string value_of(std::string_view name);

// Takes "NAME=VALUE", or "NAME" to leave the value as it is. Once exported, always exported.
void assign(std::string_view assignment, bool exported);

// As "NAME=VALUE".
word_list exported_variables();
