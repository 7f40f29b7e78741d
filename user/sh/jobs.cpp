#include "sh/jobs.h"

#include "runtime/calls.h"
#include "runtime/output.h"
#include "runtime/signals.h"
#include "runtime/text.h"

#include <algorithm>

namespace {

constexpr int terminal_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int status_after_signal = 128;
constexpr int status_shift = 8;

std::vector<job> jobs;
bool job_control;
termios shell_settings;

int signal_of(int status)
{
    return status & wait_status::signal_mask;
}

bool is_stop(int status)
{
    return signal_of(status) == wait_status::signal_mask;
}

int exit_status(int status)
{
    if (is_stop(status))
        return status_after_signal + (status >> status_shift);
    return signal_of(status) ? status_after_signal + signal_of(status) : status >> status_shift;
}

pid_t group_of(const job& member)
{
    return member.processes.front().pid;
}

void give_terminal(pid_t group)
{
    sys::ioctl(standard_input, tty_request::set_foreground_group, &group);
}

// Takes in one child's change of state, and tells whether there was one.
bool collect_child(u32 options)
{
    int status = 0;
    pid_t pid = sys::waitpid(-1, &status, options | (job_control ? WUNTRACED : 0));
    for (job& each : jobs) {
        for (job::process& process : each.processes) {
            if (process.pid == pid && process.now != job::state::done)
                process = {pid, is_stop(status) ? job::state::stopped : job::state::done, status};
        }
    }
    return pid > 0;
}

formatted describe(const job& described)
{
    int status = described.processes.back().status;
    if (described.now() != job::state::done)
        return formatted("%s", described.now() == job::state::running ? "Running" : "Stopped");
    if (signal_of(status))
        return formatted("Killed by SIG%s%s", signal_name(signal_of(status)),
                         status & wait_status::dumped_core ? ", core dumped" : "");
    return status ? formatted("Exit %d", exit_status(status)) : formatted("Done");
}

void print_job(const job& shown)
{
    print("[%d] %s  %s\n", shown.number, describe(shown).c_str(), shown.text.c_str());
}

// A job that was stopped or killed has had no chance to put the terminal's settings back.
void take_terminal_back(bool restore_settings)
{
    give_terminal(sys::getpgrp());
    sys::ioctl(standard_input,
               restore_settings ? tty_request::drain_and_set_settings : tty_request::get_settings,
               &shell_settings);
}

} // namespace

job::state job::now() const
{
    return processes.empty() ? state::done : std::ranges::min(processes, {}, &process::now).now;
}

void start_job_control()
{
    pid_t foreground = 0;
    for (;;) {
        if (sys::ioctl(standard_input, tty_request::get_foreground_group, &foreground))
            return;
        if (foreground == sys::getpgrp())
            break;
        sys::kill(0, SIGTTIN);
    }
    for (int signal : terminal_signals)
        set_disposition(signal, SIG_IGN);
    handle_signal(SIGINT, [](int) {}); // only interrupts the reading of a line
    sys::setpgid(0, 0);
    job_control = true;
    take_terminal_back(false);
}

bool has_job_control()
{
    return job_control;
}

job& add_job(std::string_view text, bool in_foreground)
{
    int number = jobs.empty() ? 1 : jobs.back().number + 1;
    return jobs.emplace_back(number, std::string(text), in_foreground);
}

// A signal sent to the child before it has given up the shell's dispositions would be lost: it
// stays blocked until then.
static void hold_terminal_signals(int how)
{
    signal_set held;
    for (int signal : terminal_signals)
        held.add(signal);
    sys::rt_sigprocmask(how, &held, nullptr, sizeof held);
}

pid_t fork_into(job& parent_job)
{
    bool held = job_control;
    if (held)
        hold_terminal_signals(SIG_BLOCK);
    pid_t child = sys::fork();
    if (child < 0) {
        if (held)
            hold_terminal_signals(SIG_UNBLOCK);
        return child;
    }

    // Both sides place the child, since either may run first.
    pid_t pid = child ? child : sys::getpid();
    parent_job.processes.push_back({pid});
    if (job_control) {
        sys::setpgid(pid, group_of(parent_job));
        if (parent_job.in_foreground && pid == group_of(parent_job))
            give_terminal(pid);
    }
    if (child == 0) {
        if (job_control) {
            for (int signal : terminal_signals)
                set_disposition(signal, SIG_DFL);
        }
        job_control = false;
        jobs.clear();
    }
    if (held)
        hold_terminal_signals(SIG_UNBLOCK);
    return child;
}

int wait_in_foreground(job& waited)
{
    while (waited.now() == job::state::running)
        collect_child(0);

    bool stopped = waited.now() == job::state::stopped;
    int status = stopped ? wait_status::stopped(SIGTSTP) : waited.processes.back().status;
    int signal = signal_of(status);
    if (job_control)
        take_terminal_back(signal != 0);

    if (stopped || (signal == SIGINT && job_control))
        print("\n"); // after the echo of the key
    if (stopped) {
        print_job(waited);
    } else {
        if (signal && signal != SIGINT && signal != SIGPIPE)
            print_to(standard_error, "%s\n", describe(waited).c_str());
        forget_job(waited);
    }
    return exit_status(status);
}

void wait_for_all_jobs()
{
    while (std::ranges::contains(jobs, job::state::running, &job::now) && collect_child(0)) {
    }
}

job* find_job(std::string_view name)
{
    if (name.empty())
        return jobs.empty() ? nullptr : &jobs.back();
    name.remove_prefix(name.starts_with('%'));
    auto found = std::ranges::find(jobs, parse_number(name).value_or(0), &job::number);
    return found == jobs.end() ? nullptr : &*found;
}

void resume(job& resumed, bool in_foreground)
{
    while (collect_child(WNOHANG)) {
    }
    for (job::process& process : resumed.processes) {
        if (process.now == job::state::stopped)
            process.now = job::state::running;
    }
    if (in_foreground)
        give_terminal(group_of(resumed));
    sys::kill(-group_of(resumed), SIGCONT);
}

int signal_job(const job& target, int signal)
{
    if (job_control)
        return sys::kill(-group_of(target), signal);
    int error = -ESRCH;
    for (const job::process& process : target.processes) {
        if (process.now != job::state::done)
            error = sys::kill(process.pid, signal);
    }
    return error;
}

void report_jobs(bool all)
{
    while (collect_child(WNOHANG)) {
    }
    for (const job& each : jobs) {
        if (all || (job_control && each.now() == job::state::done))
            print_job(each);
    }
    std::erase_if(jobs, [](const job& each) { return each.now() == job::state::done; });
}

void forget_job(job& forgotten)
{
    jobs.erase(jobs.begin() + (&forgotten - jobs.data()));
}
