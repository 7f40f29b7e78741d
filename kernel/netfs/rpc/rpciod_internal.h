// What the scheduler's files share: the list of tasks, the kill inhibitor and the daemon's idle
// queue.
#pragma once

#include "lib/list.h"
#include "netfs/rpc/sched.h"

using rpc_task_list = chain<rpc_call_task, &rpc_call_task::task_link>;

extern rpc_task_list all_tasks; // the newest first
extern int rpc_inhibit;         // asynchronous tasks may not start while it is non-zero

// Wakes `rpciod` if it sleeps for want of work. Any context.
void rpciod_wake_idle();

// Adds a task to a queue without putting it to sleep: 0, or -EAGAIN when it is on another one
// already. Interrupts are masked.
int rpc_add_wait_queue(rpc_task_queue& queue, rpc_call_task& task);

// Marks a task running and puts it where it runs: an asynchronous one on "schedq". Interrupts are
// masked.
void rpc_make_runnable(rpc_call_task& task);

// " <NULL> " for none, "unknown" for a queue without a name.
const char* rpc_queue_name(const rpc_task_queue* queue);

// Reads the stream transports that have input, in `rpciod`.
void rpciod_tcp_dispatcher();

// Whether a stream transport has input to read. Interrupts are masked.
bool rpciod_input_waiting();
