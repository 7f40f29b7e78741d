/*
 * Runs a parsed chain of pipelines and leaves its outcome in `parameters.last_status`. A lone
 * builtin, or a command of assignments alone, runs in the shell itself when in the foreground, as
 * its effects must last; other commands get a child process each, grouped in a job. A child
 * expands its words, applies redirections and assignments, and is then replaced by the program.
 * The shell meanwhile waits for a foreground job, or notes the process number of a background one
 * and goes on.
 */
#include "sh/execute.h"

#include "runtime/calls.h"
#include "runtime/files.h"
#include "runtime/output.h"
#include "runtime/text.h"
#include "sh/builtins.h"
#include "sh/expand.h"
#include "sh/jobs.h"
#include "sh/redirect.h"
#include "sh/variables.h"

namespace {

constexpr int status_cannot_run = 126;
constexpr int status_not_found = 127;
constexpr int no_pipe = -1;
constexpr size_t first_line_checked = 256;

// The pointers borrow from `words`, which must stay alive and unchanged while they are used. The
// null at the end is how `execve` finds the end of the list.
std::vector<const char*> pointers_to(const word_list& words)
{
    std::vector<const char*> pointers;
    for (const std::string& word : words)
        pointers.push_back(word.c_str());
    pointers.push_back(nullptr);
    return pointers;
}

// A file that the kernel would not run, and that is no script either: a program of another
// machine, or data. Text has no zero byte in its first line.
bool is_binary(const std::string& path)
{
    constexpr std::string_view elf_magic = "\x7f"
                                           "ELF";
    char start[first_line_checked];
    descriptor file{int(sys::open(path.c_str(), O_RDONLY))};
    long size = file < 0 ? 0 : sys::read(file, start, sizeof start);
    std::string_view first(start, size_t(std::max(size, 0L)));
    // Only the first line counts, or all that was read if it has no newline. A file that cannot be
    // opened or read leaves an empty text, which is not binary.
    first = first.substr(0, first.find('\n'));
    return first.starts_with(elf_magic) || first.contains('\0');
}

// Returns only with an error. A file of no known format is taken for a script, unless it is
// binary (-ENOEXEC).
int execute_file(const std::string& path, const word_list& words)
{
    word_list variables = exported_variables();
    std::vector<const char*> arguments = pointers_to(words);
    int error = sys::execve(path.c_str(), arguments.data(), pointers_to(variables).data());
    if (error != -ENOEXEC || is_binary(path))
        return error;
    // The script's path replaces the typed name, and "sh" goes in front: "job a", found as
    // "/bin/job", becomes "sh /bin/job a".
    arguments[0] = path.c_str();
    arguments.insert(arguments.begin(), "sh");
    return sys::execve("/bin/sh", arguments.data(), pointers_to(variables).data());
}

int search_and_execute(const word_list& words)
{
    if (words[0].contains('/'))
        return execute_file(words[0], words);

    int error = -ENOENT;
    std::string search_path = value_of("PATH");
    for (std::string_view rest = search_path; !rest.empty();) {
        std::string directory(take_until(rest, ':'));
        int result = execute_file((directory.empty() ? "." : directory) + "/" + words[0], words);
        // A file that exists but cannot run is remembered while the search goes on, so a later
        // directory without the name does not hide the reason. If several fail so, the last one is
        // reported.
        if (result != -ENOENT && result != -ENOTDIR)
            error = result;
    }
    return error;
}

// False also for a command without words, which has only assignments or redirections.
bool needs_own_process(const word_list& words)
{
    return !words.empty() && !find_builtin(words[0]);
}

// Runs the command in this process, which a program then replaces.
int run_here(const command& typed, const word_list& words)
{
    redirected redirections(typed.redirections);
    if (redirections.failed())
        return 1;
    // Assignments are exported only ahead of a program, which takes them from the environment. By
    // then this is a child process, so the shell's own variables do not change.
    for (const std::string& assignment : typed.assignments)
        assign(expand_whole(assignment), needs_own_process(words));
    if (!needs_own_process(words))
        return words.empty() ? 0 : find_builtin(words[0])(words);

    int error = search_and_execute(words);
    bool searched = error == -ENOENT && !words[0].contains('/');
    complain(words[0], searched            ? "Command not found"
                       : error == -ENOEXEC ? "cannot execute binary file"
                                           : error_text(error));
    return error == -ENOENT ? status_not_found : status_cannot_run;
}

void close_pipe_end(int end)
{
    if (end != no_pipe)
        sys::close(end);
}

void connect(int end, int standard)
{
    // An end that already has the wanted number must stay open: `dup2` would do nothing and the
    // close would lose it.
    if (end != no_pipe && end != standard) {
        sys::dup2(end, standard);
        sys::close(end);
    }
}

// Gives 0 or the negative error number; the commands before the one that failed are running.
int start_commands(const pipeline& commands, job& started)
{
    int input = no_pipe;
    int error = 0;
    for (const command& next : commands.commands) {
        int ends[] = {no_pipe, no_pipe};
        if (&next != &commands.commands.back())
            error = sys::pipe(ends);
        auto [next_input, output] = ends;

        pid_t child = error ? error : fork_into(started);
        if (child == 0) {
            // The next command's end is not for this child. Holding it would keep the pipe
            // readable after the real reader had gone, and a writer would never be told.
            close_pipe_end(next_input);
            connect(input, standard_input);
            connect(output, standard_output);
            sys::exit(run_here(next, expand_words(next.words)));
        }
        close_pipe_end(input);
        // The shell must let go of the writing end, or the next command would never see the end of
        // its input. The reading end is kept for one more round, as that command's input.
        close_pipe_end(output);
        input = next_input;
        if (child < 0) {
            close_pipe_end(input);
            return child;
        }
    }
    return 0;
}

// Takes the result of starting the job, and gives the exit status.
int follow(job& started, int error)
{
    int status = error < 0 ? complain(started.text, error_text(error)) : 0;
    // With no process started there is nothing to wait for. If a later command failed to start,
    // the earlier ones are still waited for, and the status is at least 1.
    if (started.processes.empty()) {
        forget_job(started);
    } else if (started.in_foreground) {
        status = std::max(status, wait_in_foreground(started));
    } else {
        parameters.background_pid = started.processes.back().pid;
        if (has_job_control())
            print("[%d] %d\n", started.number, parameters.background_pid);
    }
    return status;
}

int run_pipeline(const pipeline& commands, bool in_foreground)
{
    if (in_foreground && commands.commands.size() == 1) {
        // These words only decide where the command runs; if it needs a process, the child expands
        // them anew.
        word_list words = expand_words(commands.commands[0].words);
        if (!needs_own_process(words))
            return run_here(commands.commands[0], words);
    }
    job& started = add_job(commands.text, in_foreground);
    return follow(started, start_commands(commands, started));
}

void run_in_foreground(const chain& commands)
{
    for (const pipeline& next : commands.pipelines) {
        // A skipped pipeline leaves the status alone, so the next one is judged by the last that
        // ran. In "false && a || b" the status is 1, `a` is skipped, and `b` runs because the
        // status is still 1.
        auto holds = parameters.last_status == 0 ? pipeline::condition::after_success
                                                 : pipeline::condition::after_failure;
        if (next.runs == pipeline::condition::always || next.runs == holds)
            parameters.last_status = run_pipeline(next, true);
    }
}

int run_in_background(const chain& commands)
{
    if (commands.pipelines.size() == 1)
        return run_pipeline(commands.pipelines[0], false);

    // Several pipelines depend on each other's status, so one child runs the whole chain in order
    // while the shell goes on.
    job& started = add_job(commands.text, false);
    pid_t child = fork_into(started);
    if (child == 0) {
        run_in_foreground(commands);
        sys::exit(parameters.last_status);
    }
    // A positive process number counts as no error; only a negative one is reported.
    return follow(started, child);
}

} // namespace

void run(const chain& commands)
{
    if (commands.in_background)
        parameters.last_status = run_in_background(commands);
    else
        run_in_foreground(commands);
}
