// Jobs: the processes of one pipeline. With job control each job is a process group, and the
// terminal belongs to the job in the foreground or else to the shell.
#pragma once

#include "abi/types.h"

#include <string>
#include <vector>

struct job {
    enum class state { running, stopped, done };

    struct process {
        pid_t pid;
        state now = state::running;
        int status = 0; // as the wait call gave it
    };

    // Running if any process is, else stopped if any is.
    state now() const;

    int number;
    std::string text;
    bool in_foreground;
    std::vector<process> processes;
};

// Turns job control on, if standard input is the controlling terminal.
void start_job_control();
bool has_job_control();

// The reference lasts until the next call that adds or waits for a job.
job& add_job(std::string_view text, bool in_foreground);

// Forks a process of the job. The child has no jobs and no job control.
pid_t fork_into(job& parent_job);

// Waits until the job ends or stops, and gives its exit status.
int wait_in_foreground(job& waited);
void wait_for_all_jobs();

// Takes "%N", "N", or "" for the newest job. Null if there is no such job.
job* find_job(std::string_view name);
void resume(job& resumed, bool in_foreground);
// Gives 0 or the negative error number.
int signal_job(const job& target, int signal);

// Prints the jobs that have ended, or all jobs, and forgets those that have ended.
void report_jobs(bool all);
void forget_job(job& forgotten);
