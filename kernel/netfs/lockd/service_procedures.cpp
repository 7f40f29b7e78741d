// The lock manager's program as the daemon serves it: the GRANTED calls of servers for the lock
// client, the status monitor's reboot notices, and the lock requests of clients, which need an
// exported-file service; with none, they are answered that no locks are available.
//
// Handlers run in the lock daemon; the _RES calls that answer the _MSG forms complete in `rpciod`.

#include "abi/errno.h"
#include "abi/inet.h"
#include "core/printk.h"
#include "core/timer.h"
#include "debug.h"
#include "lib/string.h"
#include "netfs/lockd/daemon.h"
#include "netfs/lockd/lockd.h"
#include "netfs/lockd/service_xdr.h"
#include "netfs/rpc/svc.h"

bool nlmsvc_in_grace()
{
    return nlmsvc_grace_period && !time_reached(nlmsvc_grace_period);
}

namespace {

constexpr u16 RESERVED_PORTS = 1024;
constexpr u32 RESULT_PROCEDURE_OFFSET = nlm_procedure::test_res - nlm_procedure::test_msg;

nlm_res& result_of(void* record, const nlm_args& arguments)
{
    auto& result = *static_cast<nlm_res*>(record);
    result.cookie = arguments.cookie;
    return result;
}

// The served lock requests need an exported file; there is no service that exports one.
be32 refuse_in_grace_or_nolocks(nlm_res& result, bool served_in_grace)
{
    result.status = nlmsvc_in_grace() && !served_in_grace ? nlm_lck_denied_grace_period
                                                          : nlm_lck_denied_nolocks;
    return rpc_success;
}

be32 handle_null(svc_request&, void*, void*)
{
    return rpc_success;
}

be32 handle_test(svc_request&, void* argument, void* record)
{
    auto& arguments = *static_cast<nlm_args*>(argument);
    return refuse_in_grace_or_nolocks(result_of(record, arguments), false);
}

be32 handle_lock(svc_request&, void* argument, void* record)
{
    auto& arguments = *static_cast<nlm_args*>(argument);
    return refuse_in_grace_or_nolocks(result_of(record, arguments), arguments.reclaim);
}

be32 handle_nm_lock(svc_request& request, void* argument, void* record)
{
    static_cast<nlm_args*>(argument)->monitor = 0;
    return handle_lock(request, argument, record);
}

be32 handle_granted(svc_request&, void* argument, void* record)
{
    auto& arguments = *static_cast<nlm_args*>(argument);
    nlm_res& result = result_of(record, arguments);
    result.status = nlmclnt_match_grant(arguments.lock);
    return rpc_success;
}

void callback_done(rpc_call_task& task)
{
    auto& call = *static_cast<nlm_call*>(task.callback_data);
    if (task.status < 0 && nlm_tracing(nlm_debug_bit::service))
        printk("lockd: %4d callback failed (errno = %d)\n", task.id, -task.status);
    nlm_host_put(*call.host);
    nlmclnt_free_call(call);
}

// Sends `result` back to the caller's lock manager as the _RES call of its _MSG procedure.
be32 nlmsvc_callback(svc_request& request, u32 procedure, const nlm_res& result)
{
    nlm_peer_host* host =
        nlmclnt_lookup_host(request.peer, static_cast<u16>(request.protocol), request.version);
    if (!host)
        return rpc_system_err;
    nlm_call* call = nlmclnt_alloc_call();
    if (!call) {
        nlm_host_put(*host);
        return rpc_system_err;
    }
    call->host = host;
    call->res = result;
    // The _RES procedures take a result as their arguments.
    int status = nlm_call_async(*call, procedure, callback_done);
    nlm_host_put(*host); // the call holds its own reference while it runs
    if (status < 0) {
        nlmclnt_free_call(*call);
        return rpc_system_err;
    }
    return rpc_success;
}

template <be32 (*handler)(svc_request&, void*, void*), u32 message_procedure>
be32 handle_message(svc_request& request, void* argument, void*)
{
    nlm_res result;
    if (be32 status = handler(request, argument, &result); status != rpc_success)
        return status;
    return nlmsvc_callback(request, message_procedure + RESULT_PROCEDURE_OFFSET, result);
}

be32 handle_unavailable(svc_request&, void*, void*)
{
    return rpc_proc_unavail;
}

be32 handle_free_all(svc_request&, void*, void*)
{
    return rpc_success;
}

bool from_local_monitor(const svc_request& request)
{
    return request.peer.address == INADDR_LOOPBACK && request.peer.port.host() < RESERVED_PORTS;
}

be32 handle_reboot(svc_request& request, void* argument, void*)
{
    if (!from_local_monitor(request)) {
        printk("<4>lockd: rejected NSM callback from %08lx:%d\n",
               static_cast<unsigned long>(request.peer.address.host()), request.peer.port.host());
        return rpc_system_err;
    }
    auto& notice = *static_cast<nlm_reboot*>(argument);
    if (nlm_tracing(nlm_debug_bit::monitor))
        printk("lockd: reboot notice for %s, state %u\n", notice.name, notice.state);
    return rpc_success;
}

// Sizes in bytes of the argument and result records.
constexpr u32 ARGUMENT_SIZE = 152;
constexpr u32 RESULT_SIZE = 132;
constexpr u32 VOID_SIZE = 4;
constexpr u32 REBOOT_SIZE = 16;

constexpr svc_procedure_info row(be32 (*handler)(svc_request&, void*, void*),
                                 int (*decode)(svc_request&, be32*, void*),
                                 int (*encode)(svc_request&, be32*, void*), u32 argument_size,
                                 u32 result_size)
{
    return {.handler = handler,
            .decode = decode,
            .encode = encode,
            .release = nullptr,
            .argument_size = argument_size,
            .result_size = result_size,
            .calls = 0,
            .cache_type = 0};
}

constexpr svc_procedure_info void_row(u32 argument_size)
{
    return row(handle_null, nlmsvc_decode_void, nlmsvc_encode_void, argument_size, VOID_SIZE);
}

constexpr svc_procedure_info unavailable_row()
{
    return row(handle_unavailable, nullptr, nlmsvc_encode_void, VOID_SIZE, VOID_SIZE);
}

constexpr svc_procedure_info lock_row(be32 (*handler)(svc_request&, void*, void*),
                                      int (*decode)(svc_request&, be32*, void*),
                                      int (*encode)(svc_request&, be32*, void*))
{
    return row(handler, decode, encode, ARGUMENT_SIZE, RESULT_SIZE);
}

constexpr svc_procedure_info message_row(be32 (*handler)(svc_request&, void*, void*),
                                         int (*decode)(svc_request&, be32*, void*))
{
    return row(handler, decode, nlmsvc_encode_void, ARGUMENT_SIZE, VOID_SIZE);
}

constexpr u32 SERVICE_PROCEDURES = 25;

// The rows of version 3; `calls` counts in the tables below.
constexpr svc_procedure_info ROWS[SERVICE_PROCEDURES] = {
    void_row(VOID_SIZE),
    lock_row(handle_test, nlmsvc_decode_testargs, nlmsvc_encode_testres),
    lock_row(handle_lock, nlmsvc_decode_lockargs, nlmsvc_encode_res),
    lock_row(handle_test, nlmsvc_decode_cancargs, nlmsvc_encode_res),
    lock_row(handle_test, nlmsvc_decode_unlockargs, nlmsvc_encode_res),
    lock_row(handle_granted, nlmsvc_decode_testargs, nlmsvc_encode_res),
    message_row(handle_message<handle_test, nlm_procedure::test_msg>, nlmsvc_decode_testargs),
    message_row(handle_message<handle_lock, nlm_procedure::lock_msg>, nlmsvc_decode_lockargs),
    message_row(handle_message<handle_test, nlm_procedure::cancel_msg>, nlmsvc_decode_cancargs),
    message_row(handle_message<handle_test, nlm_procedure::unlock_msg>, nlmsvc_decode_unlockargs),
    message_row(handle_message<handle_granted, nlm_procedure::granted_msg>, nlmsvc_decode_testargs),
    void_row(RESULT_SIZE),
    void_row(RESULT_SIZE),
    void_row(RESULT_SIZE),
    void_row(RESULT_SIZE),
    void_row(RESULT_SIZE),
    unavailable_row(),
    unavailable_row(),
    unavailable_row(),
    unavailable_row(),
    lock_row(handle_lock, nlmsvc_decode_shareargs, nlmsvc_encode_shareres),
    lock_row(handle_test, nlmsvc_decode_shareargs, nlmsvc_encode_shareres),
    lock_row(handle_nm_lock, nlmsvc_decode_lockargs, nlmsvc_encode_res),
    row(handle_free_all, nlmsvc_decode_notify, nlmsvc_encode_void, ARGUMENT_SIZE, VOID_SIZE),
    row(handle_reboot, nlmsvc_decode_reboot, nlmsvc_encode_void, REBOOT_SIZE, VOID_SIZE),
};

constinit svc_procedure_info procedures[SERVICE_PROCEDURES] = {
    ROWS[0],  ROWS[1],  ROWS[2],  ROWS[3],  ROWS[4],  ROWS[5],  ROWS[6],  ROWS[7],  ROWS[8],
    ROWS[9],  ROWS[10], ROWS[11], ROWS[12], ROWS[13], ROWS[14], ROWS[15], ROWS[16], ROWS[17],
    ROWS[18], ROWS[19], ROWS[20], ROWS[21], ROWS[22], ROWS[23], ROWS[24]};

// Version 1 has no shares or FREE_ALL, but takes the status monitor's notice in row 24.
constinit svc_procedure_info version1_procedures[SERVICE_PROCEDURES] = {
    ROWS[0],           ROWS[1],           ROWS[2],           ROWS[3],           ROWS[4],
    ROWS[5],           ROWS[6],           ROWS[7],           ROWS[8],           ROWS[9],
    ROWS[10],          ROWS[11],          ROWS[12],          ROWS[13],          ROWS[14],
    ROWS[15],          unavailable_row(), unavailable_row(), unavailable_row(), unavailable_row(),
    unavailable_row(), unavailable_row(), unavailable_row(), unavailable_row(), ROWS[24]};

svc_version_info version1 = {.number = NLM_VERSION1,
                             .procedure_count = SERVICE_PROCEDURES,
                             .procedures = version1_procedures,
                             .dispatch = nullptr};
svc_version_info version3 = {.number = NLM_VERSION3,
                             .procedure_count = NLM_VERSION3_PROCEDURES,
                             .procedures = procedures,
                             .dispatch = nullptr};

constexpr u32 VERSION_COUNT = 4;
svc_version_info* versions[VERSION_COUNT] = {nullptr, &version1, nullptr, &version3};
svc_call_stats stats = {.program = &nlmsvc_program};

} // namespace

constinit svc_program_info nlmsvc_program = {.number = NLM_PROGRAM,
                                             .lowest_version = NLM_VERSION1,
                                             .highest_version = NLM_VERSION3,
                                             .version_count = VERSION_COUNT,
                                             .versions = versions,
                                             .name = "lockd",
                                             .stats = &stats};
