// The lock manager's program as the daemon serves it: the GRANTED calls of servers for the lock
// client, the status monitor's reboot notices, and the lock and share requests of clients on the
// files of an exported-file service; with none, they are answered that no locks are available.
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
#include "netfs/lockd/server.h"
#include "netfs/rpc/svc.h"

bool nlmsvc_in_grace()
{
    // Zero means that no grace period is set, so it is tested before the tick comparison.
    // Otherwise the answer holds until jiffies reach the stored deadline.
    return nlmsvc_grace_period && !time_reached(nlmsvc_grace_period);
}

namespace {

// Ports below this bound can by convention be bound only by privileged processes;
// from_local_monitor relies on that.
constexpr u16 RESERVED_PORTS = 1024;
// Adding this to a _MSG number gives its _RES number, which works because both groups list their
// procedures in the same order. With TEST_MSG in row 6 and TEST_RES in row 11 the offset is 5, so
// LOCK_MSG, 7, is answered by LOCK_RES, 12.
constexpr u32 RESULT_PROCEDURE_OFFSET = nlm_procedure::test_res - nlm_procedure::test_msg;

// The cookie is copied before any work is done, so that a denial carries it too and the caller can
// match the reply to its request.
nlm_res& result_of(void* record, const nlm_args& arguments)
{
    auto& result = *static_cast<nlm_res*>(record);
    result.cookie = arguments.cookie;
    return result;
}

// What a request names: its host and, for the forms that need one, its file. Released as the
// handler ends.
struct retrieved : pinned {
    ref<nlm_peer_host> host;
    // Stays null when retrieval stops before the file lookup, and the destructor then has no file
    // to give back.
    nlm_file_entry* file = nullptr;

    // The destructor's body runs before the members are destroyed, so the file is released while
    // the host reference is still held.
    ~retrieved()
    {
        if (file)
            nlm_release_file(*file);
    }
};

// Every request that needs an exported file or a known client gets denied_nolocks without one.
be32 nlmsvc_retrieve_args(svc_request& request, nlm_args& arguments, retrieved& found,
                          bool wants_file)
{
    if (!nlmsvc_ops)
        return nlm_lck_denied_nolocks;
    // A null client means that the sender's address matched no known client, so there is nothing
    // to look a host up under.
    if (!request.client) {
        printk("<5>lockd: unauthenticated request from (%08lx:%d)\n",
               static_cast<unsigned long>(request.peer.address.host()), request.peer.port.host());
        return nlm_lck_denied_nolocks;
    }
    // The lookup hands over a reference, which adopt takes without counting it again; it is
    // dropped when `found` goes out of scope.
    found.host = ref<nlm_peer_host>::adopt(nlmsvc_lookup_host(request));
    if (!found.host)
        return nlm_lck_denied_nolocks;
    // Monitoring is started only when the request asks for it and the host is not yet flagged as
    // monitored. If it cannot be started the request is denied, because a restart of the client
    // would then go unnoticed and its locks would stay behind.
    if (arguments.monitor && !(found.host->flags & nlm_host_flag::monitored) &&
        nsm_monitor(*found.host) < 0)
        return nlm_lck_denied_nolocks;
    // The lookup's own status goes back to the client unchanged.
    if (wants_file)
        return nlm_file_lookup(request, found.file, arguments.lock.handle);
    return nlm_granted;
}

// The VFS's form of the request's lock, owned by its host.
lock_terms lock_of(const nlm_args& arguments, const retrieved& found)
{
    // Needs both the host and the file in `found`, so it may run only after nlmsvc_retrieve_args
    // has succeeded with wants_file set.
    lock_terms lock;
    nlm_take_range(lock, arguments.lock.lock);
    // The host's address stands in for a descriptor table as the owner's identity. Processes of
    // one client therefore share an owner, and same_request tells their blocks apart by pid, which
    // is the svid the client sent.
    lock.owner = reinterpret_cast<const descriptor_table*>(found.host.get());
    lock.pid = arguments.lock.svid;
    lock.file = found.file->file;
    lock.flags = lock_flag::posix;
    return lock;
}

enum class serving : u8 { test, lock, cancel, unlock, share, unshare };

// The grace period holds back all but reclaims of locks and shares.
bool held_back(serving what, const nlm_args& arguments)
{
    // Within the grace period a LOCK with reclaim set goes through, while a LOCK without it, or a
    // TEST whatever its reclaim field says, is answered with the grace status.
    if (!nlmsvc_in_grace())
        return false;
    return !((what == serving::lock || what == serving::share) && arguments.reclaim);
}

// The one path for the six lock and share requests. The grace check comes first, so a request held
// back takes no references. `found` lives until the return, which keeps host and file in place
// while the called function works on them.
be32 serve_request(svc_request& request, nlm_args& arguments, nlm_res& result, serving what)
{
    if (held_back(what, arguments))
        return nlm_lck_denied_grace_period;
    retrieved found;
    if (be32 status = nlmsvc_retrieve_args(request, arguments, found, true); status != nlm_granted)
        return status;
    // Shares work from the request's own arguments, so they branch off before a VFS lock is built.
    if (what == serving::share)
        return nlmsvc_share_file(*found.host, *found.file, arguments);
    if (what == serving::unshare)
        return nlmsvc_unshare_file(*found.host, *found.file, arguments);

    file_lock lock{lock_of(arguments, found)};
    // Shares have already returned, so the default case stands for unlock alone. A new value of
    // `serving` needs its own case here, or it would be carried out as an unlock.
    switch (what) {
    case serving::test:
        // On a conflict the holder's pid and range are written into result.lock, where
        // encode_testres finds them.
        return nlmsvc_testlock(*found.file, lock, result.lock);
    case serving::lock:
        // The cookie and the lock as sent go along with the VFS form, because a request that has
        // to wait keeps the client's owner bytes and svid for its later GRANTED_MSG.
        return nlmsvc_lock(request, *found.file, lock, arguments.block, arguments.cookie,
                           arguments.lock);
    case serving::cancel:
        return nlmsvc_cancel(*found.file, lock);
    default:
        return nlmsvc_unlock(*found.file, lock);
    }
}

// A denied lock is still a successful call: the outcome travels in result.status, and rpc_success
// lets the reply be encoded.
template <serving what>
be32 handle(svc_request& request, void* argument, void* record)
{
    auto& arguments = *static_cast<nlm_args*>(argument);
    nlm_res& result = result_of(record, arguments);
    result.status = serve_request(request, arguments, result, what);
    return rpc_success;
}

be32 handle_null(svc_request&, void*, void*)
{
    return rpc_success;
}

// The names are constant function pointers, so they can fill the table rows and also serve as
// template arguments of handle_message.
constexpr auto handle_test = handle<serving::test>;
constexpr auto handle_lock = handle<serving::lock>;
constexpr auto handle_cancel = handle<serving::cancel>;
constexpr auto handle_unlock = handle<serving::unlock>;
constexpr auto handle_share = handle<serving::share>;
constexpr auto handle_unshare = handle<serving::unshare>;

// Clearing `monitor` makes nlmsvc_retrieve_args skip the status monitor; otherwise this is an
// ordinary LOCK.
be32 handle_nm_lock(svc_request& request, void* argument, void* record)
{
    static_cast<nlm_args*>(argument)->monitor = 0;
    return handle_lock(request, argument, record);
}

// Serves this machine's own lock client, so neither the grace period nor a missing exported-file
// service stands in its way.
be32 handle_granted(svc_request&, void* argument, void* record)
{
    auto& arguments = *static_cast<nlm_args*>(argument);
    nlm_res& result = result_of(record, arguments);
    result.status = nlmclnt_match_grant(arguments.lock);
    return rpc_success;
}

// Runs when the _RES call finishes, well or badly. A failure is traced but not retried, and the
// call is ended either way.
void callback_done(rpc_call_task& task)
{
    auto& call = *static_cast<nlm_call*>(task.callback_data);
    if (task.status < 0 && nlm_tracing(nlm_debug_bit::service))
        printk("lockd: %4d callback failed (errno = %d)\n", task.id, -task.status);
    nlm_end_async_call(task, call);
}

// Sends `result` back to the caller's lock manager as the _RES call of its _MSG procedure.
be32 nlmsvc_callback(svc_request& request, u32 procedure, const nlm_res& result)
{
    // Looked up by the peer, protocol and version of the request, so the answer goes back in the
    // version the caller used.
    auto host = ref<nlm_peer_host>::adopt(
        nlmclnt_lookup_host(request.peer, static_cast<u16>(request.protocol), request.version));
    if (!host)
        return rpc_system_err;
    nlm_call* call = nlmclnt_alloc_call();
    if (!call)
        return rpc_system_err;
    call->host = host.get(); // the call takes a reference of its own while it runs
    // Copied into the call because `result` is a local of handle_message, gone before the
    // asynchronous call completes.
    call->res = result;
    int status = nlm_call_async(*call, procedure, callback_done);
    // A call that could not be started is freed here; once started, it is ended by callback_done.
    if (status < 0) {
        nlmclnt_free_call(*call);
        return rpc_system_err;
    }
    return rpc_success;
}

// Runs the plain handler into a local result and sends that as a separate call. The reply to the
// message itself is empty, which is why the unnamed record is left alone and the table pairs these
// handlers with encode_void.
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

// The decoded notice is not used: the host whose locks and shares are freed is the one that sent
// the request. No file is wanted, so found.file stays null. If the host cannot be retrieved
// nothing is freed, and the call still succeeds.
be32 handle_free_all(svc_request& request, void*, void*)
{
    nlm_args nothing;
    retrieved found;
    if (nlmsvc_retrieve_args(request, nothing, found, false) == nlm_granted)
        nlmsvc_free_host_resources(*found.host);
    return rpc_success;
}

bool from_local_monitor(const svc_request& request)
{
    return request.peer.address == INADDR_LOOPBACK && request.peer.port.host() < RESERVED_PORTS;
}

be32 handle_reboot(svc_request& request, void* argument, void*)
{
    // Checked before the notice is read, since acting on it drops the locks of the host it names.
    if (!from_local_monitor(request)) {
        printk("<4>lockd: rejected NSM callback from %08lx:%d\n",
               static_cast<unsigned long>(request.peer.address.host()), request.peer.port.host());
        return rpc_system_err;
    }
    auto& notice = *static_cast<nlm_reboot*>(argument);
    if (nlm_tracing(nlm_debug_bit::monitor))
        printk("lockd: reboot notice for %s, state %u\n", notice.name, notice.state);

    // The address comes from the notice, as the sender is the local monitor and not the machine
    // that restarted. That machine may have been a server to us, a client of ours or both, so both
    // roles are handled below.
    inet_socket_address rebooted = {.family = AF_INET, .port = {}, .address = notice.address};
    if (auto host =
            ref<nlm_peer_host>::adopt(nlmclnt_lookup_host(rebooted, IPPROTO_UDP, NLM_VERSION1)))
        nlmclnt_host_rebooted(*host, notice.state);
    // A client that restarted has forgotten what it held here.
    if (nlmsvc_ops)
        if (void* client = nlmsvc_ops->find_client(rebooted))
            if (auto host = ref<nlm_peer_host>::adopt(nlm_lookup_host(client, nullptr, 0, 0)))
                nlmsvc_free_host_resources(*host);
    return rpc_success;
}

// The codings in the form the RPC server's tables take: each gives non-zero when the arguments
// were decoded within the call, or when the reply fits its buffer.

template <typename Record, be32* (*decode)(be32*, const be32*, Record&)>
int decode_with(svc_request& request, be32* at, void* record)
{
    // The decoder returns null when the arguments run past the end of the call or are malformed,
    // and that becomes the zero the RPC server takes as failure.
    return decode(at, svc_call_end(request), *static_cast<Record*>(record)) != nullptr;
}

template <be32* (*encode)(be32*, const be32*, const nlm_res&)>
int encode_with(svc_request& request, be32* at, void* record)
{
    // The limit is the end of the reply buffer, and the reply's end is set only once encoding has
    // succeeded.
    be32* end =
        encode(at, request.result.area + request.result.size, *static_cast<const nlm_res*>(record));
    if (!end)
        return 0;
    svc_set_reply_end(request, end);
    return 1;
}

int decode_void(svc_request& request, be32* at, void*)
{
    // There is nothing to decode, so it is enough that the position has not passed the end of the
    // call.
    return at <= svc_call_end(request);
}

int encode_void(svc_request& request, be32* at, void*)
{
    // No result words are written; the reply ends where the results would have begun.
    svc_set_reply_end(request, at);
    return 1;
}

constexpr auto decode_testargs = decode_with<nlm_args, nlmsvc_decode_testargs>;
constexpr auto decode_lockargs = decode_with<nlm_args, nlmsvc_decode_lockargs>;
constexpr auto decode_cancargs = decode_with<nlm_args, nlmsvc_decode_cancargs>;
constexpr auto decode_unlockargs = decode_with<nlm_args, nlmsvc_decode_unlockargs>;
constexpr auto decode_shareargs = decode_with<nlm_args, nlmsvc_decode_shareargs>;
constexpr auto decode_notify = decode_with<nlm_reboot, nlmsvc_decode_notify>;
constexpr auto decode_reboot = decode_with<nlm_reboot, nlmsvc_decode_reboot>;
constexpr auto encode_res = encode_with<nlmsvc_encode_res>;
constexpr auto encode_testres = encode_with<nlmsvc_encode_testres>;
constexpr auto encode_shareres = encode_with<nlmsvc_encode_shareres>;

// Sizes in bytes of the argument and result records.
constexpr u32 ARGUMENT_SIZE = NLMSVC_ARGUMENT_SIZE;
constexpr u32 RESULT_SIZE = 132;
constexpr u32 VOID_SIZE = 4;
constexpr u32 REBOOT_SIZE = 16;
// The server decodes and answers in records of these sizes.
static_assert(sizeof(nlm_args) <= ARGUMENT_SIZE && sizeof(nlm_reboot) <= ARGUMENT_SIZE);
// nlm_reboot is checked against both sizes because FREE_ALL's row uses ARGUMENT_SIZE and the
// reboot notice's row REBOOT_SIZE. A record that outgrows its size stops the build here instead of
// overrunning at run time.
static_assert(sizeof(nlm_res) <= RESULT_SIZE && sizeof(nlm_reboot) <= REBOOT_SIZE);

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

// Also fills the five _RES rows: such calls are accepted and answered with an empty reply, their
// contents left unread.
constexpr svc_procedure_info void_row(u32 argument_size)
{
    return row(handle_null, decode_void, encode_void, argument_size, VOID_SIZE);
}

constexpr svc_procedure_info unavailable_row()
{
    // No decoder is given, as the handler looks at no arguments.
    return row(handle_unavailable, nullptr, encode_void, VOID_SIZE, VOID_SIZE);
}

constexpr svc_procedure_info lock_row(be32 (*handler)(svc_request&, void*, void*),
                                      int (*decode)(svc_request&, be32*, void*),
                                      int (*encode)(svc_request&, be32*, void*))
{
    return row(handler, decode, encode, ARGUMENT_SIZE, RESULT_SIZE);
}

// The result record is void-sized because the real result leaves in the _RES call sent by
// nlmsvc_callback.
constexpr svc_procedure_info message_row(be32 (*handler)(svc_request&, void*, void*),
                                         int (*decode)(svc_request&, be32*, void*))
{
    return row(handler, decode, encode_void, ARGUMENT_SIZE, VOID_SIZE);
}

// Rows 0 to 24. A row's index is its procedure number, so unused numbers need an unavailable row
// to keep the later ones in place.
constexpr u32 SERVICE_PROCEDURES = 25;

// The rows of version 3; `calls` counts in the tables below.
constexpr svc_procedure_info ROWS[SERVICE_PROCEDURES] = {
    void_row(VOID_SIZE),
    lock_row(handle_test, decode_testargs, encode_testres),
    lock_row(handle_lock, decode_lockargs, encode_res),
    lock_row(handle_cancel, decode_cancargs, encode_res),
    lock_row(handle_unlock, decode_unlockargs, encode_res),
    lock_row(handle_granted, decode_testargs, encode_res),
    message_row(handle_message<handle_test, nlm_procedure::test_msg>, decode_testargs),
    message_row(handle_message<handle_lock, nlm_procedure::lock_msg>, decode_lockargs),
    message_row(handle_message<handle_cancel, nlm_procedure::cancel_msg>, decode_cancargs),
    message_row(handle_message<handle_unlock, nlm_procedure::unlock_msg>, decode_unlockargs),
    message_row(handle_message<handle_granted, nlm_procedure::granted_msg>, decode_testargs),
    void_row(RESULT_SIZE),
    void_row(RESULT_SIZE),
    void_row(RESULT_SIZE),
    void_row(RESULT_SIZE),
    void_row(RESULT_SIZE),
    unavailable_row(),
    unavailable_row(),
    unavailable_row(),
    unavailable_row(),
    lock_row(handle_share, decode_shareargs, encode_shareres),
    lock_row(handle_unshare, decode_shareargs, encode_shareres),
    lock_row(handle_nm_lock, decode_lockargs, encode_res),
    row(handle_free_all, decode_notify, encode_void, ARGUMENT_SIZE, VOID_SIZE),
    row(handle_reboot, decode_reboot, encode_void, REBOOT_SIZE, VOID_SIZE),
};

// Writable copies of the constant rows. Each version has an array of its own, so its calls are
// counted apart from the other's.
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
// The procedure count must not exceed the 25 rows of the array it goes with.
svc_version_info version3 = {.number = NLM_VERSION3,
                             .procedure_count = NLM_VERSION3_PROCEDURES,
                             .procedures = procedures,
                             .dispatch = nullptr};

constexpr u32 VERSION_COUNT = 4;
// Indexed by version number, hence four entries for a highest version of 3; the null entries mark
// versions 0 and 2 as not served.
svc_version_info* versions[VERSION_COUNT] = {nullptr, &version1, nullptr, &version3};
svc_call_stats stats = {.program = &nlmsvc_program};

} // namespace

// The program and its statistics point at each other. Only addresses are needed for that, so
// constinit can hold and the tables are ready before any code runs.
constinit svc_program_info nlmsvc_program = {.number = NLM_PROGRAM,
                                             .lowest_version = NLM_VERSION1,
                                             .highest_version = NLM_VERSION3,
                                             .version_count = VERSION_COUNT,
                                             .versions = versions,
                                             .name = "lockd",
                                             .stats = &stats};
