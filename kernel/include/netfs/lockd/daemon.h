// The lock daemon and the program it serves.
#pragma once

#include "lib/types.h"

#include <string_view>

struct svc_program_info;

// The tick at which the server's grace period ends; 0 when it has.
extern u32 nlmsvc_grace_period;
// Seconds of the hosts' retransmit time-out, which the daemon takes as it starts.
extern u32 nlm_timeout;
// The time-out until the daemon starts and sets its own.
constexpr u32 NLM_DEFAULT_TIMEOUT_SECONDS = 10;

extern svc_program_info nlmsvc_program;
// Bytes of the largest argument record of its procedures.
constexpr u32 NLMSVC_ARGUMENT_SIZE = 152;

// The first call starts the daemon, and the last of as many `lockd_down` calls stops it.
int lockd_up();
void lockd_down();

// Makes the daemon look at its blocked locks again.
void nlmsvc_wake_daemon();

// Whether a request that arrives now falls in the grace period.
bool nlmsvc_in_grace();

// Makes the calling kernel thread one of the lock manager's daemons: no files or memory of its own,
// only SIGKILL let through, and `name` as its command.
void nlm_become_daemon(std::string_view name);
