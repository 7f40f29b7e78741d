// The RPC server's services and their threads, registration with the local portmapper, and the
// handling of one received call: header checks, authentication, the procedure, and the reply.
//
// Each thread works on its own request; the reply is built in the request's buffer, over the call
// when it came on a stream, so every call word is read before the reply word at its place is
// written. Counters change in the threads only.

#include "abi/errno.h"
#include "abi/inet.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "cpu_board/thread.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/pmap.h"
#include "netfs/rpc/svc.h"
#include "netfs/rpc/xdr.h"
#include "network/utilities.h"

#include <new>

namespace {

// The xid is not among them, since svc_recv takes it first. svc_process reads two of the five and
// admit the other three without a length check of their own, so this minimum keeps `take()` from
// running out.
constexpr u32 SHORTEST_CALL_WORDS = 5; // direction, RPC version, program, version, procedure

// The buffer is freed through `default_buffer`, since `argument` and `result` are only copies of
// that description and may have moved on.
void free_request(svc_request& request)
{
    kfree(request.default_buffer.area);
    kfree(request.argument_record);
    kfree(request.result_record);
    kfree(&request);
}

// Protocol 0, which svc_create and svc_destroy pass when they unregister, is traced as "tcp" too.
const char* protocol_name(int protocol)
{
    return protocol == IPPROTO_UDP ? "udp" : "tcp";
}

// A refusal is a reply like any other and counts as `send`; after `drop` the caller hears nothing.
enum class outcome { send, drop };

// Keeps the place of the state word, because a refusal can come after later words were written.
// svc_process puts 0 there in advance, so an accepted reply needs no further step.
struct reply_words {
    svc_request& request;
    svc_buffer& reply;
    be32* state; // the word that says accepted or denied

    void deny()
    {
        // Goes back to the state word and writes 1 over the 0. The caller adds the reason: 0, 2, 2
        // for a wrong RPC version, or 1 and the status for a failed authentication.
        svc_set_reply_end(request, state);
        reply.put(xdr_one);
    }
    // An accepted reply carries a verifier, even when the call's could not be read.
    void verifier(svc_request& request)
    {
        // The checks of AUTH_NULL and AUTH_UNIX write the verifier themselves when a call passes.
        // Without the flag a second pair of words would push the accept status eight bytes out of
        // place.
        if (request.flags & svc_request_flag::verifier_written)
            return;
        reply.put(xdr_zero);
        reply.put(xdr_zero);
        request.flags |= svc_request_flag::verifier_written;
    }
};

outcome garbage(svc_request& request, reply_words& words)
{
    svc_service& service = *request.service;
    printk("svc: failed to decode args\n");
    ++service.stats->bad_format;
    words.verifier(request);
    words.reply.put(rpc_garbage_args);
    return outcome::send;
}

// The caller's credential, unless the service knows no such client. Returns true when it passes.
bool authenticated(svc_service& service, svc_request& request, reply_words& words, outcome& result)
{
    be32 accept = rpc_success;
    be32 status = rpc_auth_ok;
    // Procedure 0 is exempt, so an unknown client can still ping the service. For the others the
    // credential is not even read, as a denial needs nothing more from the call.
    if ((request.flags & svc_request_flag::known_client) && !request.client &&
        request.procedure_number != 0)
        status = rpc_autherr_badcred;
    else
        svc_authenticate(request, accept, status);

    result = outcome::send;
    // Two verdicts are kept apart: `accept` speaks of a call too short to parse and gives an
    // accepted reply with an error, `status` of a refused credential or verifier and gives a
    // denied one.
    if (accept != rpc_success) {
        result = garbage(request, words);
        return false;
    }
    if (status != rpc_auth_ok) {
        if (rpc_tracing(rpc_trace::server_dispatch))
            printk("svc: authentication failed (%ld)\n", static_cast<long>(status.host()));
        ++service.stats->bad_authentication;
        words.deny();
        words.reply.put(xdr_one);
        words.reply.put(status);
        return false;
    }
    return true;
}

// The procedure that the call names, or null with the refusal written.
svc_procedure_info* find_procedure(svc_service& service, svc_request& request, reply_words& words)
{
    svc_buffer& reply = words.reply;
    svc_program_info& program = *service.program;
    if (request.program != program.number) {
        if (net_ratelimit())
            printk("svc: unknown program %d (me %d)\n", request.program, program.number);
        ++service.stats->bad_format;
        words.verifier(request);
        reply.put(rpc_prog_unavail);
        return nullptr;
    }
    // The table is indexed by version number and may have gaps. With a count of 4 and only 2 and 3
    // filled, version 1 finds null and version 4 fails the bound; both are answered with the range
    // served.
    svc_version_info* version =
        request.version < program.version_count ? program.versions[request.version] : nullptr;
    if (!version) {
        printk("svc: unknown version (%d)\n", request.version);
        ++service.stats->bad_format;
        words.verifier(request);
        reply.put(rpc_prog_mismatch);
        reply.put(to_be32(program.lowest_version));
        reply.put(to_be32(program.highest_version));
        return nullptr;
    }
    svc_procedure_info* procedure = request.procedure_number < version->procedure_count
                                        ? &version->procedures[request.procedure_number]
                                        : nullptr;
    if (!procedure || !procedure->handler) {
        printk("svc: unknown procedure (%d)\n", request.procedure_number);
        ++service.stats->bad_format;
        words.verifier(request);
        reply.put(rpc_proc_unavail);
        return nullptr;
    }
    return procedure;
}

// Who calls what, and whether it exists. Returns true when the call goes on.
bool admit(svc_service& service, svc_request& request, reply_words& words, outcome& result)
{
    svc_buffer& call = request.argument;
    // These come before authentication, which goes on from the same position at the credential and
    // needs the procedure number for its exemption.
    request.program = call.take()->host();
    request.version = call.take()->host();
    request.procedure_number = call.take()->host();
    if (!authenticated(service, request, words, result))
        return false;
    // On null the refusal is already written and `result` is still `send`, so svc_process sends
    // it.
    request.procedure = find_procedure(service, request, words);
    return request.procedure != nullptr;
}

// Runs the procedure and finishes the reply.
outcome dispatch(svc_service& service, svc_request& request, reply_words& words)
{
    svc_procedure_info& procedure = *request.procedure;
    svc_version_info& version = *service.program->versions[request.version];
    svc_buffer& reply = request.result;

    ++service.stats->calls;
    words.verifier(request);
    // Success is written now and may be replaced later, hence the pointer. With an empty verifier
    // this is the sixth reply word, counting the xid, while arguments start no earlier than the
    // call's eleventh, so a reply built over the call leaves them whole here.
    be32* accept = reply.position;
    reply.put(rpc_success);
    ++procedure.calls;
    // The records are reused from call to call; clearing them keeps an earlier call's values out
    // of fields that the decoder or handler leaves unset.
    memset(request.argument_record, 0, service.record_size);
    memset(request.result_record, 0, service.record_size);

    if (version.dispatch) {
        if (rpc_tracing(rpc_trace::server_dispatch))
            printk("svc: calling dispatcher\n");
        if (!version.dispatch(request, accept))
            return outcome::drop;
    } else {
        if (procedure.decode &&
            !procedure.decode(request, request.argument.position, request.argument_record)) {
            // Goes back over the success word so that the garbage status takes its place. The
            // verifier before it stays, and its flag keeps `garbage` from adding another.
            svc_set_reply_end(request, accept);
            return garbage(request, words);
        }
        *accept = procedure.handler(request, request.argument_record, request.result_record);
        if (*accept == rpc_success && procedure.encode &&
            !procedure.encode(request, reply.position, request.result_record)) {
            if (rpc_tracing(rpc_trace::server_dispatch))
                printk("svc: failed to encode reply\n");
            *accept = rpc_system_err;
        }
    }
    // On an error the status is the reply's last word: results that a failed encoder left half
    // written behind it are cut off.
    if (*accept != rpc_success)
        svc_set_reply_end(request, accept + 1);
    // Comes after the encoder, which still reads the result record.
    if (procedure.release)
        procedure.release(request, nullptr, request.result_record);
    if (!procedure.encode) {
        if (rpc_tracing(rpc_trace::server_dispatch))
            printk("svc: svc_process dropit\n");
        return outcome::drop;
    }
    return outcome::send;
}

} // namespace

// The creator counts as the first thread, so the service lasts until the creator, too, calls
// svc_destroy. Gives null when memory is short.
svc_service* svc_create(svc_program_info& program, u32 buffer_size, u32 record_size)
{
    xdr_constants_init();
    void* memory = kmalloc(sizeof(svc_service), ALLOC_KERNEL);
    if (!memory)
        return nullptr;
    auto* service =
        new (memory) svc_service{.idle = {},
                                 .ready = {},
                                 .program = &program,
                                 .stats = program.stats,
                                 .threads = 1,
                                 .buffer_size = buffer_size ? buffer_size : SVC_DEFAULT_BUFFER,
                                 .record_size = record_size,
                                 .sockets = nullptr,
                                 .name = program.name};
    service->idle.reset();
    service->ready.reset();
    // Port 0 clears what the portmapper may still hold for this program, before any socket
    // registers anew.
    svc_register(*service, 0, 0);
    return service;
}

// Gives up one share. With a creator and four threads the count is 5, and the fifth call takes the
// service down.
void svc_destroy(svc_service& service)
{
    if (rpc_tracing(rpc_trace::server_dispatch))
        printk("RPC: svc_destroy(%s, %d)\n", service.program->name, service.threads);
    if (!service.threads)
        printk("svc_destroy: no threads for serv=%p!\n", static_cast<void*>(&service));
    else if (--service.threads)
        return;
    // svc_delete_socket unlinks the socket it is given, even one still in use, and that moves this
    // loop on.
    while (svc_socket* socket = service.sockets)
        svc_delete_socket(*socket);
    svc_register(service, 0, 0);
    kfree(&service);
}

// Once started, the thread owns the request and must end through svc_exit_thread, which frees it
// and gives up the thread's share.
int svc_create_thread(int (*function)(void* request), svc_service& service)
{
    void* memory = kmalloc(sizeof(svc_request), ALLOC_KERNEL);
    if (!memory)
        return -ENOMEM;
    memset(memory, 0, sizeof(svc_request));
    auto& request = *static_cast<svc_request*>(memory);
    wait_head_init(request.wait);
    request.argument_record = kmalloc(service.record_size, ALLOC_KERNEL);
    request.result_record = kmalloc(service.record_size, ALLOC_KERNEL);
    auto* area = static_cast<be32*>(kmalloc(service.buffer_size, ALLOC_KERNEL));
    if (!request.argument_record || !request.result_record || !area) {
        // `default_buffer` does not point at the area yet, so free_request would miss it.
        kfree(area);
        free_request(request);
        return -ENOMEM;
    }
    svc_buffer& buffer = request.default_buffer;
    buffer.area = buffer.base = buffer.position = area;
    // Counted in words, while the segment's length is in bytes: a buffer of 4096 bytes has a size
    // of 1024.
    buffer.size = service.buffer_size / sizeof(be32);
    buffer.segments[0] = {.base = area, .length = service.buffer_size};
    buffer.segment_count = 1;

    // Counted before the start, since the thread may run and exit at once; its svc_destroy would
    // then use up the creator's share. If the start fails, svc_exit_thread takes the count back.
    ++service.threads;
    request.service = &service;
    int error = kernel_thread(function, &request, 0);
    if (error < 0) {
        svc_exit_thread(request);
        return error;
    }
    return 0;
}

void svc_exit_thread(svc_request& request)
{
    // Read before the request that holds the pointer is freed.
    svc_service& service = *request.service;
    free_request(request);
    svc_destroy(service);
}

// Registers each version the program has, or unregisters them when `port` is 0. Stops at the first
// failure.
int svc_register(svc_service& service, int protocol, u16 port)
{
    svc_program_info& program = *service.program;
    if (rpc_tracing(rpc_trace::server_dispatch))
        printk("RPC: svc_register(%s, %s, %d)\n", program.name, protocol_name(protocol), port);

    // A pending signal must not stop the unregistration.
    if (!port) {
        interrupt_guard masked;
        current->sigpending = 0;
    }
    int error = 0;
    for (u32 version = 0; version < program.version_count; ++version) {
        if (!program.versions[version])
            continue;
        int accepted = 0;
        error = rpc_portmap_register(program.number, version, protocol, port, accepted);
        if (error < 0)
            break;
        // A refusal matters only when registering; on removal there may have been nothing to
        // remove.
        if (port && !accepted) {
            error = -EACCES;
            break;
        }
    }
    if (!port) {
        interrupt_guard masked;
        // Works the flag out again from the signals themselves, so one that was hidden above is
        // noticed after all.
        recalc_sigpending(*current);
    }
    return error;
}

// Each path ends in one svc_drop or svc_send_reply, which lets go of the socket that svc_recv left
// with the request.
int svc_process(svc_service& service, svc_request& request)
{
    svc_buffer& call = request.argument;
    svc_buffer& reply = request.result;
    // Anyone on the network may send what is no call: a flood of them must not flood the log.
    if (call.length < SHORTEST_CALL_WORDS) {
        if (net_ratelimit())
            printk("svc: short len %d, dropping request\n", call.length);
        svc_drop(request);
        return 0;
    }
    // Read before the reply's words go over them.
    u32 direction = call.take()->host();
    u32 rpc_version = call.take()->host();
    reply.put(xdr_one);
    reply_words words{.request = request, .reply = reply, .state = reply.position};
    reply.put(xdr_zero);

    if (direction != RPC_CALL) {
        if (net_ratelimit())
            printk("svc: bad direction %d, dropping request\n", direction);
        ++service.stats->bad_format;
        svc_drop(request);
        return 0;
    }
    outcome result = outcome::send;
    if (rpc_version != RPC_VERSION) {
        ++service.stats->bad_format;
        words.deny();
        reply.put(xdr_zero);
        reply.put(xdr_two);
        reply.put(xdr_two);
    } else if (admit(service, request, words, result)) {
        result = dispatch(service, request, words);
    }

    if (result == outcome::drop)
        svc_drop(request);
    else
        svc_send_reply(request);
    return 0;
}
