/*
 * Carries out the commands that act on the shell's own state: its directory, file mask, variables
 * and jobs. `find_builtin` looks a name up in one table and hands back a function, which the
 * caller runs with the expanded words. The command's own name stays in `words[0]`, so operands
 * start at 1 and error messages can quote it. Failures go through `complain`, whose result doubles
 * as the exit status.
 */
#include "sh/builtins.h"

#include "runtime/calls.h"
#include "runtime/output.h"
#include "runtime/signals.h"
#include "runtime/text.h"
#include "sh/jobs.h"
#include "sh/variables.h"

namespace {

// A command that a signal ended has this plus the signal's number for its status.
constexpr int status_after_signal = 128;

// Operands after the first are ignored.
std::string operand_or(const word_list& words, const std::string& fallback)
{
    return words.size() > 1 ? words[1] : fallback;
}

int change_directory(const word_list& words)
{
    std::string path = operand_or(words, value_of("HOME"));
    int error = sys::chdir(path.c_str());
    return error ? complain(words[0] + ": " + path, error_text(error)) : 0;
}

int exit_shell(const word_list& words)
{
    // Without an operand the shell leaves with the status of the last command. The message reads
    // `words[1]`, so it relies on `$?` being a number: only a typed operand may fail here.
    std::optional<long> status = parse_number(operand_or(words, value_of("?")));
    if (!status)
        return complain(words[1], "Not a number");
    sys::exit(*status);
}

// Stops at the first bad name; the variables before it stay exported.
int export_variables(const word_list& words)
{
    if (words.size() == 1) {
        for (const std::string& variable : exported_variables())
            print("%s\n", variable.c_str());
    }
    for (size_t index = 1; index < words.size(); index++) {
        if (!name_length(words[index]))
            return complain(words[index], "Not a variable's name");
        assign(words[index], true);
    }
    return 0;
}

// Serves both "bg" and "fg", told apart by the name in `words[0]`. Without job control no job is
// looked up, and the answer is the same as for an unknown one.
int resume_job(const word_list& words)
{
    job* resumed = has_job_control() ? find_job(operand_or(words, "")) : nullptr;
    if (!resumed)
        return complain(words[0], "No such job");

    if (words[0] == "bg") {
        print("[%d] %s &\n", resumed->number, resumed->text.c_str());
        resume(*resumed, false);
        return 0;
    }
    // The text is printed before the job continues, so that it comes ahead of the job's own
    // output.
    print("%s\n", resumed->text.c_str());
    resume(*resumed, true);
    return wait_in_foreground(*resumed);
}

// "-NAME", "-SIGNAME" or "-NUMBER".
std::optional<int> signal_option(std::string_view option)
{
    constexpr std::string_view prefix = "-SIG";
    // The caller has checked for the leading '-'. "-SIGTERM" loses four characters and "-TERM"
    // one, both leaving "TERM"; "-9" leaves "9", which is no name and is then read as a number.
    option.remove_prefix(option.starts_with(prefix) ? prefix.size() : 1);
    if (std::optional<int> named = signal_by_name(option))
        return named;
    std::optional<long> number = parse_number(option);
    return number ? std::optional<int>{static_cast<int>(*number)} : std::nullopt;
}

// "%JOB" or a process number: 0 or the negative error number, or `no_target`.
constexpr int no_target = 1;

// `no_target` is positive, so it cannot be mistaken for success or for a negative error number.
int signal_target(const std::string& target, int signal)
{
    if (target.starts_with('%')) {
        job* found = find_job(target);
        if (!found)
            return no_target;
        // The signal goes first and the job is resumed after it, so that the job wakes with the
        // signal already waiting. Stop signals are left out below because resuming would undo
        // them, and SIGCONT because it continues the job by itself.
        int error = signal_job(*found, signal);
        // A stopped job would only take the signal when it was next continued.
        if (!error && found->now() == job::state::stopped && signal != SIGCONT &&
            signal != SIGSTOP && signal != SIGTSTP && signal != SIGTTIN && signal != SIGTTOU)
            resume(*found, false);
        return error;
    }
    // A negative number is passed on as it is; `kill` takes it for a process group.
    std::optional<long> pid = parse_number(target);
    return pid ? sys::kill(static_cast<pid_t>(*pid), signal) : no_target;
}

// Names every signal, or the one that a number or an exit status stands for.
int list_signals(const word_list& words)
{
    // `words[1]` is the "-l", so two words mean that no operand was given.
    if (words.size() == 2) {
        std::string line;
        for (int signal = 1; signal < SIGNAL_COUNT; signal++) {
            if (std::string_view name = signal_name(signal); name != "?")
                line.append(line.empty() ? "" : " ").append(name);
        }
        print("%s\n", line.c_str());
        return 0;
    }
    int status = 0;
    for (size_t index = 2; index < words.size(); index++) {
        std::optional<long> number = parse_number(words[index]);
        // An exit status is turned back into its signal: 143 is above 128 and gives 143 - 128 =
        // 15, which is TERM, while 15 itself is used unchanged. Text that is no number becomes 0,
        // which the test below rejects.
        int signal = number && *number > status_after_signal ? *number - status_after_signal
                     : number                                ? int(*number)
                                                             : 0;
        if (const char* name = signal_name(signal); signal > 0 && std::string_view(name) != "?")
            print("%s\n", name);
        else
            status = complain(words[0] + ": " + words[index], "Not a signal");
    }
    return status;
}

// Takes process numbers and, as the command of that name does not, jobs.
int kill_processes(const word_list& words)
{
    if (words.size() > 1 && words[1] == "-l")
        return list_signals(words);
    size_t first = 1;
    int signal = SIGTERM;
    // Only the first word can be an option. In "kill -5" the 5 is thus a signal and the target is
    // missing, while in "kill -TERM -5" it is a target.
    if (words.size() > 1 && words[1].starts_with('-')) {
        std::optional<int> named = signal_option(words[1]);
        if (!named)
            return complain(words[0] + ": " + words[1], "Not a signal");
        signal = *named;
        first = 2;
    }
    if (first == words.size())
        return complain(words[0], "Usage: kill [-SIGNAL] PID|%JOB...");

    // A bad target does not stop the loop: the others still get the signal, and the status stays
    // 1.
    int status = 0;
    for (size_t index = first; index < words.size(); index++) {
        const std::string& target = words[index];
        if (int error = signal_target(target, signal)) {
            const char* reason = error != no_target        ? error_text(error)
                                 : target.starts_with('%') ? "No such job"
                                                           : "Not a process number";
            status = complain(words[0] + ": " + target, reason);
        }
    }
    return status;
}

// Prints the mask in octal, or sets it from an octal number.
int set_file_mask(const word_list& words)
{
    constexpr mode_t all_permissions = 0777;
    if (words.size() == 1) {
        // The call tells the old mask only by setting a new one, so the mask is 0 for a moment and
        // is then put back.
        mode_t mask = sys::umask(0);
        sys::umask(mask);
        print("%04o\n", mask);
        return 0;
    }
    std::optional<long> mask = parse_number(words[1], 8);
    // "022" is read as 18 and accepted; "1000" is 512, above the limit of 511, and "8" is no octal
    // digit.
    if (!mask || *mask < 0 || *mask > long(all_permissions))
        return complain(words[0] + ": " + words[1], "Not an octal mode");
    sys::umask(mode_t(*mask));
    return 0;
}

int list_jobs(const word_list&)
{
    report_jobs(true);
    return 0;
}

int wait_for_jobs(const word_list&)
{
    wait_for_all_jobs();
    return 0;
}

constexpr struct {
    std::string_view name;
    builtin run;
} builtins[] = {
    {"bg", resume_job},           {"cd", change_directory}, {"exit", exit_shell},
    {"export", export_variables}, {"fg", resume_job},       {"jobs", list_jobs},
    {"kill", kill_processes},     {"umask", set_file_mask}, {"wait", wait_for_jobs},
};

} // namespace

builtin find_builtin(std::string_view wanted)
{
    for (auto [name, run] : builtins) {
        if (name == wanted)
            return run;
    }
    return nullptr;
}

// Always gives 1, so a caller can report and return in one statement.
int complain(const std::string& subject, const char* reason)
{
    print_to(standard_error, "sh: %s: %s\n", subject.c_str(), reason);
    return 1;
}
