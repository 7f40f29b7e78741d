// The boot command line. What is taken from it points into it, so it has to stay.
#pragma once

#include "lib/string.h"

// A null-ended list of words for the first program.
struct word_list {
    static constexpr unsigned capacity = 9;

    const char* words[capacity + 1];
    unsigned count;
};

extern const char* init_program_path; // null unless "init=" names one
extern word_list init_argument_list;
extern word_list init_environment;

void parse_command_line(char* line);

void console_option(char* text);
void reserve_option(char* rest, const option_numbers& numbers);
