// Finds the command by its name, and takes its command line apart.

#include "commands/command.h"
#include "runtime/text.h"

#include <string.h>

int exit_status;

namespace {

constexpr int status_bad_usage = 2;

const command* running;

void parse_options(invocation& call)
{
    auto take_argument = [&] {
        if (call.operands.empty())
            exit_with_usage();
        const char* first = call.operands[0];
        call.operands = call.operands.subspan(1);
        return first;
    };

    while (!call.operands.empty() && call.operands[0][0] == '-' && call.operands[0][1]) {
        const char* letters = take_argument() + 1;
        if (strcmp(letters, "-") == 0)
            return;
        if (running->number_option && *letters >= '0' && *letters <= '9' && parse_number(letters)) {
            call.options[u8(running->number_option)] = letters;
            continue;
        }
        while (u8 letter = *letters++) {
            const char* known = letter == ':' ? nullptr : strchr(running->options, letter);
            if (!known)
                exit_with_usage();
            if (known[1] == ':') {
                call.options[letter] = *letters ? letters : take_argument();
                break;
            }
            call.options[letter] = "";
        }
    }
}

} // namespace

void complain(std::string_view subject, const char* reason)
{
    print_to(standard_error, "%s: %.*s: %s\n", base_name(running->path), int(subject.size()),
             subject.data(), reason);
    exit_status = 1;
}

bool check(std::string_view subject, long result)
{
    if (result < 0)
        complain(subject, error_text(result));
    return result >= 0;
}

void exit_with_usage()
{
    print_to(standard_error, "usage: %s %s\n", base_name(running->path), running->usage);
    sys::exit(status_bad_usage);
}

long number_operand(std::string_view text, unsigned base)
{
    long number = parse_number(text, base).value_or(-1);
    if (number < 0) {
        complain(text, "Not a valid number");
        sys::exit(status_bad_usage);
    }
    return number;
}

int program_main(argument_list arguments)
{
    for (const command& each : command_table) {
        if (!arguments.empty() && strcmp(base_name(each.path), base_name(arguments[0])) == 0)
            running = &each;
    }
    if (!running) {
        for (const command& each : command_table)
            print_to(standard_error, "%s %s\n", base_name(each.path), each.usage);
        return status_bad_usage;
    }

    invocation call{.operands = arguments.subspan(1)};
    if (running->options)
        parse_options(call);
    if (call.operands.size() < running->fewest_operands ||
        call.operands.size() > running->most_operands)
        exit_with_usage();
    running->run(call);
    return exit_status;
}
