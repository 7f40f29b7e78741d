// A small RPC service for the server's tests: program 300100, version 1, on UDP and TCP port 4040,
// with two threads, and its statistics in /proc/net/rpc/rpc_svc_test. A test program calls it
// over lo with raw RPC bytes. Loading it also tries what no call reaches; unloading stops the
// threads and the service.

#include "abi/errno.h"
#include "abi/inet.h"
#include "core/module.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "core/task.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/svc.h"
#include "netfs/rpc/xdr.h"
#include "support/check.h"

namespace {

constexpr u32 TEST_PROGRAM = 300100;
constexpr u32 TEST_VERSION = 1;
constexpr u16 SERVICE_PORT = 4040;
constexpr u16 REFUSED_PORT = 4041; // the test's portmapper refuses to register it
constexpr u32 RECORD_SIZE = 64;
constexpr unsigned THREADS = 2;
constexpr long RECEIVE_TIMEOUT = 10 * 100;

// The procedures, by number: 0 does nothing; 1 adds its two words; 2 reports a system error;
// 3 sends no reply; 4 has no handler; 5 tells the caller's flavour, ids, group count and whether
// its port is secure.
constexpr u32 PROCEDURE_COUNT = 6;

struct pair {
    u32 first;
    u32 second;
};

u32 words_left(const svc_request& request, const be32* at)
{
    const be32* end = svc_call_end(request);
    return at <= end ? static_cast<u32>(end - at) : 0;
}

be32 succeed(svc_request&, void*, void*)
{
    return rpc_success;
}

int encode_nothing(svc_request& request, be32* at, void*)
{
    svc_set_reply_end(request, at);
    return 1;
}

int decode_pair(svc_request& request, be32* at, void* argument)
{
    if (words_left(request, at) < 2)
        return 0;
    auto& numbers = *static_cast<pair*>(argument);
    numbers.first = at[0].host();
    numbers.second = at[1].host();
    return 1;
}

be32 add(svc_request&, void* argument, void* result)
{
    auto& numbers = *static_cast<pair*>(argument);
    *static_cast<u32*>(result) = numbers.first + numbers.second;
    return rpc_success;
}

int encode_word(svc_request& request, be32* at, void* result)
{
    *at++ = to_be32(*static_cast<u32*>(result));
    svc_set_reply_end(request, at);
    return 1;
}

be32 fail(svc_request&, void*, void*)
{
    return rpc_system_err;
}

be32 whoami(svc_request& request, void*, void* result)
{
    auto* words = static_cast<u32*>(result);
    const svc_credential& credential = request.credential;
    u32 groups = 0;
    while (groups < SVC_MAX_GROUPS && credential.groups[groups] != SVC_NO_ID)
        ++groups;
    words[0] = credential.flavor;
    words[1] = credential.uid;
    words[2] = credential.gid;
    words[3] = groups;
    words[4] = (request.flags & svc_request_flag::secure) ? 1 : 0;
    return rpc_success;
}

int encode_whoami(svc_request& request, be32* at, void* result)
{
    const auto* words = static_cast<const u32*>(result);
    for (unsigned index = 0; index < 5; ++index)
        *at++ = to_be32(words[index]);
    svc_set_reply_end(request, at);
    return 1;
}

svc_procedure_info procedures[PROCEDURE_COUNT] = {
    {.handler = succeed,
     .decode = nullptr,
     .encode = encode_nothing,
     .release = nullptr,
     .argument_size = 0,
     .result_size = 0,
     .calls = 0,
     .cache_type = 0},
    {.handler = add,
     .decode = decode_pair,
     .encode = encode_word,
     .release = nullptr,
     .argument_size = sizeof(pair),
     .result_size = sizeof(u32),
     .calls = 0,
     .cache_type = 0},
    {.handler = fail,
     .decode = nullptr,
     .encode = encode_nothing,
     .release = nullptr,
     .argument_size = 0,
     .result_size = 0,
     .calls = 0,
     .cache_type = 0},
    {.handler = succeed,
     .decode = nullptr,
     .encode = nullptr,
     .release = nullptr,
     .argument_size = 0,
     .result_size = 0,
     .calls = 0,
     .cache_type = 0},
    {.handler = nullptr,
     .decode = nullptr,
     .encode = encode_nothing,
     .release = nullptr,
     .argument_size = 0,
     .result_size = 0,
     .calls = 0,
     .cache_type = 0},
    {.handler = whoami,
     .decode = nullptr,
     .encode = encode_whoami,
     .release = nullptr,
     .argument_size = 0,
     .result_size = 5 * sizeof(u32),
     .calls = 0,
     .cache_type = 0},
};

svc_version_info version_one = {.number = TEST_VERSION,
                                .procedure_count = PROCEDURE_COUNT,
                                .procedures = procedures,
                                .dispatch = nullptr};
// Version 3 has its own dispatcher: procedure 0 answers a mark word, any other is dropped.
constexpr u32 DISPATCHED_VERSION = 3;
constexpr u32 DISPATCHER_MARK = 0xd15;

int dispatch(svc_request& request, be32*)
{
    if (request.procedure_number != 0)
        return 0;
    be32* at = request.result.position;
    *at++ = to_be32(DISPATCHER_MARK);
    svc_set_reply_end(request, at);
    return 1;
}

svc_version_info version_three = {.number = DISPATCHED_VERSION,
                                  .procedure_count = PROCEDURE_COUNT,
                                  .procedures = procedures,
                                  .dispatch = dispatch};
svc_version_info* versions[] = {nullptr, &version_one, nullptr, &version_three};
svc_call_stats stats;
svc_program_info program = {.number = TEST_PROGRAM,
                            .lowest_version = TEST_VERSION,
                            .highest_version = DISPATCHED_VERSION,
                            .version_count = DISPATCHED_VERSION + 1,
                            .versions = versions,
                            .name = "rpc_svc_test",
                            .stats = &stats};

svc_service* service;
constexpr u8 SCRIBBLE = 0xa5;
void* scribbled;
pid_t thread_pids[THREADS];
unsigned threads_created;
unsigned threads_running;

int serve(void* argument)
{
    auto& request = *static_cast<svc_request*>(argument);
    copy_string(current->comm, "rpc_svc_test");
    set_blocked_signals(~signal_set::of(SIGKILL));
    for (unsigned index = 0; index < THREADS; ++index) {
        if (!thread_pids[index]) {
            thread_pids[index] = current->pid;
            break;
        }
    }
    ++threads_running;
    for (;;) {
        int length = svc_recv(*request.service, request, RECEIVE_TIMEOUT);
        if (length == -EAGAIN)
            continue;
        if (length == -EINTR) {
            if (signal_pending())
                break;
            continue;
        }
        if (length < 0) {
            printk("rpc_svc_test: receive error %d\n", length);
            continue;
        }
        svc_process(*request.service, request);
    }
    svc_exit_thread(request);
    // Nothing sleeps from here to the end of the thread, so the module outlives it.
    --threads_running;
    return 0;
}

// What no call reaches.
void try_the_quiet_paths()
{
    CHECK_EQ(svcauth_add_flavor(8, nullptr), -EINVAL);
    CHECK_EQ(svcauth_add_flavor(RPC_AUTH_UNIX, nullptr), -EINVAL);
    CHECK_EQ(svc_create_socket(*service, 1, nullptr), -EINVAL);

    auto* request = static_cast<svc_request*>(kmalloc(sizeof(svc_request), ALLOC_KERNEL));
    if (!CHECK(request))
        return;
    memset(request, 0, sizeof *request);
    wait_head_init(request->wait);
    request->service = service;
    CHECK_EQ(svc_send_reply(*request), -EFAULT);

    // A pending signal ends the wait at once, with no socket taken.
    send_sig(SIGALRM, *current, sent_by::kernel);
    CHECK_EQ(svc_recv(*service, *request, RECEIVE_TIMEOUT), -EINTR);
    CHECK(!request->socket);
    flush_signals(*current);
    {
        interrupt_guard masked;
        recalc_sigpending(*current);
    }
    kfree(request);
}

void nap()
{
    set_current_state(task_state::interruptible);
    schedule_timeout(1);
}

} // namespace

int init_module()
{
    service = svc_create(program, 0, RECORD_SIZE);
    if (!service)
        return -ENOMEM;
    stats.program = &program;
    if (int error = svc_makesock(*service, IPPROTO_UDP, SERVICE_PORT); error < 0) {
        printk("rpc_svc_test: no UDP socket (%d)\n", error);
        svc_destroy(*service);
        return error;
    }
    if (int error = svc_makesock(*service, IPPROTO_TCP, SERVICE_PORT); error < 0) {
        printk("rpc_svc_test: no TCP socket (%d)\n", error);
        svc_destroy(*service);
        return error;
    }
    CHECK_EQ(svc_makesock(*service, IPPROTO_UDP, REFUSED_PORT), -EACCES);
    // The test's portmapper called the port before refusing it. Whatever the refused socket's
    // record was is overwritten at once, as a busy system would reuse it.
    scribbled = kmalloc(sizeof(svc_socket), ALLOC_KERNEL);
    if (scribbled)
        memset(scribbled, SCRIBBLE, sizeof(svc_socket));
    try_the_quiet_paths();
    svc_proc_register(stats);
    for (unsigned index = 0; index < THREADS; ++index) {
        if (int error = svc_create_thread(serve, *service); error < 0) {
            printk("rpc_svc_test: no thread (%d)\n", error);
            break;
        }
        ++threads_created;
    }
    return 0;
}

void cleanup_module()
{
    // A thread that has yet to run has yet to say who it is.
    while (threads_running < threads_created)
        nap();
    for (pid_t pid : thread_pids)
        if (pid)
            kill_proc(pid, SIGKILL, sent_by::kernel);
    while (threads_running)
        nap();
    svc_proc_unregister(program.name);
    svc_destroy(*service);
    kfree(scribbled);
}
