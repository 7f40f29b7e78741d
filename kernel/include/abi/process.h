// Creating tasks and waiting for them.
#pragma once

#include "lib/types.h"

constexpr u32 CLONE_EXIT_SIGNAL = 0xff; // what the parent gets when the child exits
constexpr u32 CLONE_VM = 0x100;
constexpr u32 CLONE_FS = 0x200;
constexpr u32 CLONE_FILES = 0x400;
constexpr u32 CLONE_SIGHAND = 0x800;
constexpr u32 CLONE_PID = 0x1000;
constexpr u32 CLONE_PTRACE = 0x2000;
constexpr u32 CLONE_VFORK = 0x4000; // the parent sleeps until the child executes or exits

constexpr u32 WNOHANG = 0x1;
constexpr u32 WUNTRACED = 0x2;
constexpr u32 WCLONE = 0x80000000; // the children whose exit signal is not SIGCHLD

// A child's status is the signal that ended it, or one of the two forms below.
namespace wait_status {
constexpr int signal_mask = 0x7f;
constexpr int dumped_core = 0x80;

constexpr int exited(int value)
{
    return (value & 0xff) << 8;
}

constexpr int stopped(int signal)
{
    return signal << 8 | signal_mask;
}
} // namespace wait_status

// The one option of the process-control call.
constexpr int SET_PARENT_DEATH_SIGNAL = 1;

// Asks for the personality without changing it.
constexpr u32 PERSONALITY_QUERY = 0xffffffff;

// With this bit, select leaves its time-out argument as it was.
constexpr u32 PERSONALITY_STICKY_TIMEOUTS = 0x04000000;
constexpr u32 PERSONALITY_FOREIGN = PERSONALITY_STICKY_TIMEOUTS | 1;
