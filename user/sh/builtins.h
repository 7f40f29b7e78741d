// The commands that must run inside the shell.
#pragma once

#include "sh/syntax.h"

// Takes the expanded words, its own name first, and gives the exit status.
using builtin = int (*)(const word_list& words);

// Null if there is none of that name.
builtin find_builtin(std::string_view name);

// Prints "sh: subject: reason" and gives the exit status of a failure.
int complain(const std::string& subject, const char* reason);
