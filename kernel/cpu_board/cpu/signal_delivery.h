// Acting on signals on the way back to user mode.
#pragma once

#include "abi/signal.h"
#include "cpu_board/entry_frame.h"

// Takes pending signals until one has a handler, and tells whether one had. That handler's
// sigreturn makes `mask_to_restore` the blocked set.
bool deliver_signals(const signal_set& mask_to_restore, entry_frame& frame);

// Runs a failed system call again, if it was interrupted and no handler has been started.
void restart_unhandled_call(entry_frame& frame);

// Makes the return through `frame` enter a handler. Ends the task if its stack is unusable.
void push_signal_frame(entry_frame& frame, int signal, address_t handler,
                       const signal_set& mask_to_restore);

// Stops the current task and tells its tracer. Returns the signal that the tracer resumed it with.
int stop_for_tracer(int signal);

extern "C" [[noreturn]] void resume_frame(entry_frame& frame);
