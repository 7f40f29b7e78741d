// RPC tasks: one call in progress, stepped through its states by `rpc_execute`, in the caller for a
// synchronous call and in `rpciod` for an asynchronous one. And the queues on which tasks sleep.
//
// A task belongs to whoever runs it; the queues, the task list and a task's `flags` change with
// interrupts masked, since the transports wake tasks from their sockets' callbacks and timers.
#pragma once

#include "core/timer.h"
#include "core/wait.h"
#include "lib/list.h"

struct rpc_client_handle;
struct rpc_credential;
struct rpc_request_slot;

constexpr u32 RPC_TASK_MAGIC = 0xf00baa; // 0 once released

// Bits of `rpc_call_task::flags`.
namespace rpc_task_flag {
constexpr u16 running = 0x0001; // not sleeping
constexpr u16 async = 0x0002;
constexpr u16 callback_pending = 0x0004;
constexpr u16 swapper = 0x0008; // ahead of the others, atomic, may have the last-ditch buffer
constexpr u16 setuid = 0x0010;  // the real ids of the caller differ from its file-system ids
constexpr u16 child = 0x0020;
constexpr u16 real_ids = 0x0040;   // marshal the real ids rather than the file-system ones
constexpr u16 major_seen = 0x0080; // a major timeout has been seen
constexpr u16 root_creds = 0x0100;
constexpr u16 dynamic = 0x0200; // from `rpc_new_task`, freed at release
constexpr u16 killed = 0x0400;
constexpr u16 nfs_write = 0x1000;
} // namespace rpc_task_flag

struct rpc_call_task;

using rpc_action = void (*)(rpc_call_task& task);

struct rpc_call_task {
    list_link queue_link = {}; // on `queue`
    u32 magic = RPC_TASK_MAGIC;
    chain_link task_link = {};           // on the list of all tasks, the newest first
    rpc_client_handle* client = nullptr; // holding one user of it
    rpc_request_slot* request = nullptr;
    rpc_credential* credential = nullptr;
    s32 status = 0; // the last result, a negative error
    struct rpc_task_queue* queue = nullptr;
    u32 procedure = 0;
    void* buffer = nullptr; // the call and its reply, from `rpc_allocate`
    void* argument = nullptr;
    void* result = nullptr;
    u8 garbage_retries = 2;
    u8 credential_retries = 2;
    u8 setuid_retries = 1;
    rpc_action callback = nullptr; // run once when the task is woken
    rpc_action action = nullptr;   // the next state; null ends the task
    rpc_action exit = nullptr;     // run when the task ends
    void* callback_data = nullptr; // for `exit`; of a child, its parent
    timer_entry timer;
    wait_head wait;  // of a synchronous task
    u32 timeout = 0; // ticks of the next sleep's alarm, 0 for none
    u16 flags = 0;
    u16 id = 0; // for messages

    bool is_async() const { return flags & rpc_task_flag::async; }
    bool is_running() const { return flags & rpc_task_flag::running; }
};
static_assert(sizeof(rpc_call_task) == 120);

struct rpc_task_queue {
    list<rpc_call_task, &rpc_call_task::queue_link> tasks;
    const char* name = nullptr; // for messages
};

// The scheduler's own queues.
extern rpc_task_queue schedq; // asynchronous tasks ready to run
extern rpc_task_queue childq; // parents waiting for a child
extern rpc_task_queue delayq; // tasks in `rpc_delay`

// What an alarm runs; its argument is the task.
using rpc_timer_function = void (*)(void* task);

void rpc_init_task(rpc_call_task& task, rpc_client_handle* client, rpc_action exit, u16 flags);
rpc_call_task* rpc_new_task(rpc_client_handle* client, rpc_action exit, u16 flags);
void rpc_release_task(rpc_call_task& task);
void rpc_default_exit(rpc_call_task& task);

// Runs the task until it ends or, if it is asynchronous, first sleeps.
int rpc_execute(rpc_call_task& task);

// Each masks interrupts itself. A null timer function is `rpc_timer_expired`.
void rpc_sleep_on(rpc_task_queue& queue, rpc_call_task& task, rpc_action callback,
                  rpc_timer_function timer);
void rpc_wake_up_task(rpc_call_task& task);
rpc_call_task* rpc_wake_up_next(rpc_task_queue& queue);
void rpc_wake_all(rpc_task_queue& queue);
void rpc_wake_all_status(rpc_task_queue& queue, int status);

// For callers that have interrupts masked already.
void __rpc_wake_up(rpc_call_task& task);
void rpc_remove_wait_queue(rpc_call_task& task);
void rpc_del_timer(rpc_call_task& task);

// Sets the status to -ETIMEDOUT and wakes the task.
void rpc_timer_expired(void* task);

void rpc_delay(rpc_call_task& task, u32 ticks);

rpc_call_task* rpc_new_child(rpc_client_handle* client, rpc_call_task& parent);
void rpc_run_child(rpc_call_task& parent, rpc_call_task& child, rpc_action callback);

// Every task of the client, or every task at all.
void rpc_killall_tasks(rpc_client_handle* client);

[[nodiscard]] void* rpc_allocate(u16 task_flags, size_t size);
void rpc_free(void* memory);

int rpciod_up();
void rpciod_down();
void rpciod_kick();
// Whether the current task is `rpciod`, which must never wait for a reply itself.
bool in_rpciod();
void rpc_dump_tasks();

// Only `rpciod` runs them.
void rpc_schedule();
