// sh [-c COMMANDS | SCRIPT] [ARGUMENT...]: reads lines and runs them.

#include "runtime/files.h"
#include "runtime/output.h"
#include "runtime/program.h"
#include "runtime/signals.h"
#include "sh/builtins.h"
#include "sh/execute.h"
#include "sh/jobs.h"
#include "sh/redirect.h"
#include "sh/variables.h"

namespace {

constexpr int status_bad_syntax = 2;
constexpr int status_no_script = 127;

enum class line_result { complete, interrupted, end_of_input };

// Reads byte by byte, so that whatever follows the line is left for the commands.
line_result append_line(int input, std::string& text)
{
    size_t start = text.size();
    for (char character = 0; character != '\n'; text += character) {
        long count = sys::read(input, &character, 1);
        if (count == -EINTR)
            return line_result::interrupted;
        if (count <= 0 && text.size() == start)
            return line_result::end_of_input;
        if (count <= 0)
            character = '\n';
    }
    return line_result::complete;
}

void reject_syntax(syntax_error error)
{
    complain("syntax error",
             error == syntax_error::unfinished ? "Unfinished command" : "Misplaced operator");
    parameters.last_status = status_bad_syntax;
}

void run_all(const std::vector<chain>& chains)
{
    for (const chain& next : chains)
        run(next);
}

void run_input(int input, bool interactive)
{
    std::string text;
    for (;;) {
        if (text.empty())
            report_jobs(false);
        if (interactive)
            write_all(standard_error, text.empty() ? "orvek# " : "> ");

        line_result result = append_line(input, text);
        if (result != line_result::complete) {
            if (interactive)
                write_all(standard_error, "\n");
            if (result == line_result::end_of_input)
                break;
            text.clear();
            continue;
        }

        auto chains = parse(text);
        if (!chains && chains.error() == syntax_error::unfinished)
            continue;
        text.clear();
        if (chains) {
            run_all(*chains);
        } else {
            reject_syntax(chains.error());
            if (!interactive)
                break;
        }
    }
    if (!text.empty())
        reject_syntax(syntax_error::unfinished);
}

void run_text(const std::string& text)
{
    if (auto chains = parse(text + "\n"))
        run_all(*chains);
    else
        reject_syntax(chains.error());
}

void run_script(const char* path)
{
    int script = sys::open(path, O_RDONLY);
    if (script < 0) {
        complain(path, error_text(script));
        parameters.last_status = status_no_script;
        return;
    }
    int input = private_copy(script);
    sys::close(script);
    run_input(input, false);
}

void run_standard_input()
{
    termios settings;
    bool interactive = sys::ioctl(standard_input, tty_request::get_settings, &settings) == 0;
    if (interactive)
        start_job_control();
    run_input(standard_input, interactive);
}

} // namespace

int program_main(argument_list arguments)
{
    assign("PATH=/bin:/sbin", true);
    for (const char* const* variable = environment; *variable; variable++)
        assign(*variable, true);
    set_disposition(SIGCHLD, SIG_DFL); // or children might go without leaving their status
    parameters.shell_pid = sys::getpid();
    parameters.positional = {"sh"};

    if (arguments.size() > 2 && std::string_view(arguments[1]) == "-c") {
        if (arguments.size() > 3)
            parameters.positional.assign(arguments.begin() + 3, arguments.end());
        run_text(arguments[2]);
    } else if (arguments.size() > 1) {
        parameters.positional.assign(arguments.begin() + 1, arguments.end());
        run_script(arguments[1]);
    } else {
        run_standard_input();
    }
    return parameters.last_status;
}
