// The commands of the root image are one program, which goes by the name it was run under. To add
// one: write it in this folder, declare it in commands.h and give it a row in table.cpp.
#pragma once

#include "runtime/files.h"
#include "runtime/output.h"
#include "runtime/program.h"

#include <functional>
#include <string>

// A command line, taken apart by the command's row.
struct invocation {
    bool has(char option) const { return value(option); }

    // Empty for an option that takes no value; null if it was not given.
    const char* value(char option) const { return options[u8(option)]; }

    const char* options[256] = {};
    argument_list operands;
};

struct command {
    static constexpr size_t many = SIZE_MAX;

    const char* path;
    void (*run)(const invocation&);
    const char* options; // letters, with ':' after one that takes a value; null if all are operands
    size_t fewest_operands;
    size_t most_operands;
    const char* usage;
    char number_option = 0; // "-N" stands for this option with the value N
};

extern const std::span<const command> command_table;

// 0 until something fails.
extern int exit_status;

// Prints "name: subject: reason" and makes the exit status 1.
void complain(std::string_view subject, const char* reason);

// Complains if `result` is a negative error number, and tells whether it was not.
bool check(std::string_view subject, long result);

[[noreturn]] void exit_with_usage();

// Exits with a complaint unless the text is a number that is not negative.
long number_operand(std::string_view text, unsigned base = 10);

// The same for seconds with a fraction, such as "0.25".
time_span seconds_operand(std::string_view text);

// These exit with a complaint if standard output cannot be written.
void put(std::string_view text);
[[gnu::format(printf, 1, 2)]] void put_formatted(const char* format, ...);

// Hands on each piece of the input until its end or until `take` gives false. Complains of errors,
// and tells whether it reached the end.
bool for_each_piece(int input, const char* name, const std::function<bool(std::string_view)>& take);

// Opens each file in turn; "-", or no name at all, is standard input.
void for_each_input(argument_list paths, const std::function<void(int, const char*)>& take);

// Empty, after a complaint, if the file cannot be read.
std::string file_contents(const char* path);

std::string join_path(std::string_view directory, std::string_view name);
