// The states of an RPC call: reserve a slot, take a buffer, encode, send, wait, check and decode
// the reply; with time-outs, retransmission, reconnection, binding and credential refresh.
//
// Each state sets the task's next action, or clears it to end the task with its status, and may
// put the task to sleep. A task runs in one thread at a time: its caller's or `rpciod`.

#include "abi/errno.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "cpu_board/interrupts.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/pmap.h"
#include "netfs/rpc/sched.h"
#include "netfs/rpc/xdr.h"
#include "netfs/rpc/xprt.h"

namespace {

// Room beyond the largest arguments or results: the header, the credential and the verifier.
constexpr u32 RPC_SLACK_SPACE = 1024;
constexpr u32 BIND_RETRY_TICKS = 5 * HZ;
constexpr u32 ALLOCATE_RETRY_TICKS = HZ;
constexpr u32 SHORTEST_REPLY = 12; // XID, direction and status
constexpr u32 WORD_SIZE = 4;

namespace msg {
// The reply carries two statuses, one after the other: `accepted` is a value of the first,
// `success` and `garbage_args` of the second, which follows the verifier. `auth_error` is the
// reason given in a refused reply.
constexpr u32 accepted = 0;
constexpr u32 success = 0;
constexpr u32 garbage_args = 4;
constexpr u32 auth_error = 1;
} // namespace msg

namespace auth_status {
constexpr u32 bad_credential = 1;
constexpr u32 rejected_credential = 2;
constexpr u32 bad_verifier = 3;
constexpr u32 rejected_verifier = 4;
constexpr u32 too_weak = 5;
} // namespace auth_status

// The NFS errors after which a set-uid caller is tried again with its other ids.
constexpr u32 NFSERR_PERM = 1;
constexpr u32 NFSERR_ACCES = 13;

void call_allocate(rpc_call_task& task);
void call_encode(rpc_call_task& task);
void call_transmit(rpc_call_task& task);
void call_receive(rpc_call_task& task);
void call_status(rpc_call_task& task);
void call_timeout(rpc_call_task& task);
void call_reconnect(rpc_call_task& task);
void call_decode(rpc_call_task& task);
void call_refresh(rpc_call_task& task);
void call_refreshresult(rpc_call_task& task);
void call_reserveresult(rpc_call_task& task);

void trace_state(const rpc_call_task& task, const char* state)
{
    if (rpc_tracing(rpc_trace::call))
        printk("RPC: %4d %s (status %d)\n", task.id, state, task.status);
}

void end_task(rpc_call_task& task, int status)
{
    task.status = status;
    task.action = nullptr;
}

// Null means a number outside the client's table. `call_encode` ends such a task, so the states
// after a successful encode can count on a procedure.
rpc_procedure_info* procedure_of(rpc_call_task& task)
{
    rpc_client_handle& client = *task.client;
    return task.procedure < client.procedure_count ? &client.procedures[task.procedure] : nullptr;
}

// `call_allocate` takes this much and `call_encode` describes the buffer with the same sum, so the
// two must stay in step. An unknown procedure still gets the slack, and is refused later in
// `call_encode`.
u32 buffer_size(rpc_call_task& task)
{
    rpc_procedure_info* procedure = procedure_of(task);
    return (procedure ? procedure->buffer_size : 0) + RPC_SLACK_SPACE;
}

// Call and reply share one buffer, so once this is set the encoded call can't be sent again as it
// stands and must be encoded anew.
bool reply_damaged(const rpc_call_task& task)
{
    return task.request && task.request->damaged;
}

// Where a call goes on after a transient failure: to its first step that is not done.
rpc_action first_incomplete_step(const rpc_call_task& task)
{
    // The tests follow the order of the steps, since each needs the one before: a buffer is of no
    // use without a slot, nor an encoded call without a buffer.
    if (!task.request)
        return call_reserve;
    if (!task.buffer)
        return call_allocate;
    if (reply_damaged(task))
        return call_encode;
    return call_transmit;
}

be32* call_header(rpc_call_task& task)
{
    rpc_client_handle& client = *task.client;
    rpc_request_slot& request = *task.request;
    auto* at = static_cast<be32*>(task.buffer);
    // Only a call leaves this word free; `call_decode` expects the reply's XID at the very start
    // of the buffer.
    if (client.transport->stream)
        *at++ = {}; // the record mark goes here
    auto& header = *reinterpret_cast<rpc_call_header*>(at);
    // The XID is kept in wire form already and is copied raw, while the other fields are
    // converted.
    header = {.xid = be32::from_raw(request.xid),
              .direction = to_be32(RPC_CALL),
              .rpc_version = to_be32(RPC_VERSION),
              .program = to_be32(client.program),
              .version = to_be32(client.version),
              .procedure = to_be32(task.procedure)};
    return rpcauth_marshal(task, at + sizeof header / sizeof(be32));
}

// Counts a reply that made no sense and sends the call again, while the task may.
be32* garbage(rpc_call_task& task)
{
    if (task.client->stats)
        ++task.client->stats->garbage_replies;
    // `authentication_refused` draws on the same count, so garbage and garbled credentials
    // together can't keep a call going for ever.
    if (task.garbage_retries) {
        --task.garbage_retries;
        printk("RPC: garbage, retrying %4d\n", task.id);
        // Encoding is needed, not just sending, because the reply now lies where the call was.
        task.action = call_encode;
        return nullptr;
    }
    printk("RPC: garbage, exit EIO\n");
    end_task(task, -EIO);
    return nullptr;
}

// Ends a task whose reply stopped inside its header.
be32* cut_short(rpc_call_task& task)
{
    if (rpc_tracing(rpc_trace::call))
        printk("RPC: %4d call_verify: reply cut short\n", task.id);
    end_task(task, -EIO);
    return nullptr;
}

// An accepted reply from its verifier: the first result word, or null with the next action set.
be32* verify_accepted(rpc_call_task& task, be32* at, const be32* end)
{
    // The flavour and length must be inside the reply, because the validators read both words
    // unasked.
    if (at + 2 > end)
        return cut_short(task);
    be32* after = rpcauth_validate(task, at);
    if (!after) {
        printk("call_verify: auth check failed\n");
        return garbage(task);
    }
    // The validator moved on by a length the server supplied, so `after` may lie past the end and
    // has to be checked before it is read.
    if (after + 1 > end)
        return cut_short(task);
    u32 accept = after->host();
    // The returned pointer may equal `end` when the reply has no results.
    if (accept == msg::success)
        return after + 1;
    if (accept != msg::garbage_args)
        printk("call_verify: server accept status: %x\n", accept);
    else if (rpc_tracing(rpc_trace::call))
        printk("RPC: %4d call_verify: server saw garbage\n", task.id);
    // Every status but success is retried as garbage, an unsupported program or procedure
    // included, until the retries run out.
    return garbage(task);
}

// What a call refused for its authentication does next: encode it again, refresh its
// credential, or end.
void authentication_refused(rpc_call_task& task, u32 why)
{
    if (rpc_tracing(rpc_trace::call))
        printk("RPC: %4d call_verify: call rejected %d\n", task.id, why);
    switch (why) {
    // The server could not make sense of what it got, so the same credential is encoded and sent
    // once more.
    case auth_status::bad_credential:
    case auth_status::bad_verifier:
        if (!task.garbage_retries) {
            end_task(task, -EACCES);
            break;
        }
        --task.garbage_retries;
        if (rpc_tracing(rpc_trace::call))
            printk("RPC: %4d call_verify: retry garbled creds\n", task.id);
        task.action = call_encode;
        break;
    // The credential was understood but refused, so sending it again would not help. It is
    // invalidated first, and `call_refresh` then leads back through `call_reserve`.
    case auth_status::rejected_credential:
    case auth_status::rejected_verifier:
        if (!task.credential_retries) {
            end_task(task, -EACCES);
            break;
        }
        --task.credential_retries;
        if (rpc_tracing(rpc_trace::call))
            printk("RPC: %4d call_verify: retry stale creds\n", task.id);
        rpcauth_invalidate(task);
        task.action = call_refresh;
        break;
    case auth_status::too_weak:
        printk("call_verify: server requires stronger authentication.\n");
        // A demand for stronger authentication ends the task with `-EIO` too, after both messages.
        [[fallthrough]];
    default:
        printk("call_verify: unknown auth error: %x\n", why);
        end_task(task, -EIO);
        break;
    }
}

// Checks the reply's header, which ends at `end`. Returns the first result word, or null with the
// next action set.
be32* call_verify(rpc_call_task& task, be32* at, const be32* end)
{
    // `at` stands after the XID. `call_decode` has already asked for 12 bytes, three words, so
    // these two are present when it calls.
    if (at + 2 > end)
        return cut_short(task);
    u32 type = (at++)->host();
    if (type != RPC_REPLY) {
        printk("call_verify: not an RPC reply: %x\n", type);
        return garbage(task);
    }
    u32 reply_status = (at++)->host();
    if (reply_status == msg::accepted)
        return verify_accepted(task, at, end);

    if (at + 1 > end)
        return cut_short(task);
    u32 reject = (at++)->host();
    // Any other refusal is final, since the same call would be refused again.
    if (reject != msg::auth_error) {
        printk("call_verify: RPC call rejected: %x\n", reject);
        end_task(task, -EACCES);
        return nullptr;
    }
    if (at + 1 > end)
        return cut_short(task);
    authentication_refused(task, at->host());
    return nullptr;
}

// Judges the outcome of `xprt_reserve`, whether `call_reserve` or this state itself asked for the
// slot.
void call_reserveresult(rpc_call_task& task)
{
    trace_state(task, "call_reserveresult");
    int status = task.status;
    // A slot should come with a status that is not negative, and only then. A mismatch is just
    // logged; the branches below handle it.
    if ((status >= 0) != (task.request != nullptr))
        printk("call_reserveresult: status=%d, request=%p??\n", status,
               static_cast<void*>(task.request));
    if (status >= 0) {
        // Without a slot the reservation is simply made again.
        task.action = task.request ? call_allocate : call_reserve;
        return;
    }
    switch (status) {
    case -EAGAIN:
        // Asks again with a fresh wait and leaves the action alone, so that this state sees the
        // new outcome too. Going back to `call_reserve` would count the call a second time.
        task.status = 0;
        task.timeout = task.client->transport->timeout.slot_wait;
        xprt_reserve(task);
        return;
    case -ETIMEDOUT:
        task.action = call_timeout;
        return;
    default:
        if (!task.request) {
            printk("RPC: task has no request, exit EIO\n");
            status = -EIO;
        }
        end_task(task, status);
    }
}

// A buffer that is already there is kept, as when a credential refresh gave back the slot alone.
// If none can be had, the task ends on a signal or else starts over from the reservation a second
// later.
void call_allocate(rpc_call_task& task)
{
    trace_state(task, "call_allocate");
    task.action = call_encode;
    if (task.buffer)
        return;
    task.buffer = rpc_allocate(task.flags, buffer_size(task));
    if (task.buffer)
        return;
    printk("RPC: buffer allocation failed for task %p\n", static_cast<void*>(&task));
    if (signal_pending()) {
        end_task(task, -ERESTARTSYS);
        return;
    }
    // The slot goes back before the sleep, so that other calls can use it meanwhile.
    xprt_return_slot(task);
    task.action = call_reserve;
    rpc_delay(task, ALLOCATE_RETRY_TICKS);
}

void call_encode(rpc_call_task& task)
{
    trace_state(task, "call_encode");
    rpc_client_handle& client = *task.client;
    rpc_request_slot& request = *task.request;
    // Set first as the normal way on; each failure below overrides it through `end_task`.
    task.action = call_transmit;

    u32 size = buffer_size(task);
    // Send and receive are described afresh over the same buffer on every pass, so nothing a
    // previous try left in the request survives. `damaged` is cleared with them, as the buffer is
    // about to hold a whole call again.
    request.send = {};
    request.send.segments[0] = {task.buffer, size};
    request.send.count = 1;
    request.receive = {};
    request.receive.segments[0] = {task.buffer, size};
    request.receive.count = 1;
    request.receive.length = size;
    request.damaged = 0;

    rpc_procedure_info* procedure = procedure_of(task);
    if (!procedure) {
        printk("<4>%s (vers %d): bad procedure number %d\n", client.program_name, client.version,
               task.procedure);
        end_task(task, -EIO);
        return;
    }
    be32* at = call_header(task);
    if (!at) {
        printk("RPC: call_header failed, exit EIO\n");
        end_task(task, -EIO);
        return;
    }
    if (int status = procedure->encode(request, at, task.argument); status < 0) {
        printk("<4>%s: can't encode arguments: %d\n", client.program_name, -status);
        end_task(task, status);
    }
}

void call_transmit(rpc_call_task& task)
{
    trace_state(task, "call_transmit");
    // Action and status are set before the transport runs, so that whatever status it leaves stays
    // for `call_receive` to test.
    task.action = call_receive;
    task.status = 0;
    xprt_transmit(task);
}

void call_receive(rpc_call_task& task)
{
    trace_state(task, "call_receive");
    task.action = call_status;
    // A failed send has no reply to wait for; `call_status` sorts out the error.
    if (task.status < 0)
        return;
    rpc_procedure_info* procedure = procedure_of(task);
    // A procedure without a decoder wants no reply, so the call is over, with success, once it is
    // sent.
    if (!procedure || !procedure->decode) {
        {
            // Interrupts stay masked from the test to the removal, so no handler can take the task
            // off the queue in between. It must not stay queued for a reply when it ends.
            interrupt_guard masked;
            if (task.queue == &task.client->transport->pending)
                rpc_remove_wait_queue(task);
        }
        end_task(task, 0);
        return;
    }
    xprt_receive(task);
}

// Sorts the result of sending or waiting: a reply goes to `call_decode`, a passing failure to the
// state that can mend it, and any other error ends the task with its status unchanged.
void call_status(rpc_call_task& task)
{
    trace_state(task, "call_status");
    rpc_client_handle& client = *task.client;
    int status = task.status;
    if (status >= 0) {
        task.action = call_decode;
        return;
    }
    switch (status) {
    case -ETIMEDOUT:
        task.action = call_timeout;
        return;
    case -EAGAIN:
        task.status = 0;
        task.action = first_incomplete_step(task);
        return;
    case -ENOTCONN:
        task.action = call_reconnect;
        return;
    case -ECONNREFUSED:
        if (client.flags & rpc_client_flag::autobind) {
            // A refused connection suggests that the service has moved, so the port is forgotten
            // and `call_begin` looks it up again.
            client.port = {};
            task.status = 0;
            task.action = call_begin;
            return;
        }
        break;
    default:
        break;
    }
    if (client.flags & rpc_client_flag::chatty)
        printk("%s: RPC call returned error %d\n", client.program_name, -status);
    task.action = nullptr;
}

void call_timeout(rpc_call_task& task)
{
    rpc_client_handle& client = *task.client;
    rpc_request_slot* request = task.request;
    // True means that the current round still has tries left. A task without a slot has no timer
    // to adjust and always takes the major branch.
    if (request && xprt_adjust_timeout(request->timeout)) {
        if (rpc_tracing(rpc_trace::call))
            printk("RPC: %4d call_timeout (minor timeo)\n", task.id);
    } else {
        if (rpc_tracing(rpc_trace::call))
            printk("RPC: %4d call_timeout (major timeo)\n", task.id);
        if (request) {
            rpc_retry_policy& policy = request->timeout;
            // Each major time-out doubles the first wait up to the maximum: from 5 with a maximum
            // of 60 it goes 10, 20, 40, 60. A maximum of zero sets no limit.
            policy.initial <<= 1;
            if (policy.maximum && policy.initial > policy.maximum)
                policy.initial = policy.maximum;
        }
        if (client.flags & rpc_client_flag::soft) {
            if ((client.flags & rpc_client_flag::chatty) && !task.exit)
                printk("%s: server %s not responding, timed out\n", client.program_name,
                       client.server_name);
            end_task(task, -EIO);
            return;
        }
        // `major_seen` limits the complaint to one per outage; `call_decode` clears it when a
        // reply arrives.
        if ((client.flags & rpc_client_flag::chatty) && !(task.flags & rpc_task_flag::major_seen)) {
            task.flags |= rpc_task_flag::major_seen;
            if (request)
                printk("%s: server %s not responding, still trying\n", client.program_name,
                       client.server_name);
            else
                printk("%s: task %d can't get a request slot\n", client.program_name, task.id);
        }
    }
    // Minor time-outs too look the port up again.
    if (client.flags & rpc_client_flag::autobind)
        client.port = {};

    // An autobinding client always lands here, as its port was just cleared. It keeps its slot and
    // buffer, but passes through `call_begin` first.
    if (!client.port) {
        task.action = call_begin;
    } else if (!request) {
        task.action = call_reserve;
    } else {
        task.action = reply_damaged(task) ? call_encode : call_transmit;
        if (client.stats)
            ++client.stats->retransmissions;
    }
    task.status = 0;
}

// Entered with `-ENOTCONN`, and again after each attempt to connect, since `xprt_reconnect` is
// called with the action unchanged. Errors other than a time-out lead to another attempt.
void call_reconnect(rpc_call_task& task)
{
    trace_state(task, "call_reconnect");
    if (!task.status) {
        // With `-EAGAIN`, `call_status` picks the first step not yet done, so a damaged buffer is
        // encoded again before it is sent.
        task.status = -EAGAIN;
        task.action = call_status;
        return;
    }
    // The wait for the connection ran out: a time-out like any other, which a soft call heeds.
    if (task.status == -ETIMEDOUT) {
        task.action = call_timeout;
        return;
    }
    if (task.client->stats)
        ++task.client->stats->reconnections;
    xprt_reconnect(task);
}

void call_decode(rpc_call_task& task)
{
    rpc_client_handle& client = *task.client;
    rpc_request_slot& request = *task.request;
    trace_state(task, "call_decode");

    if ((client.flags & rpc_client_flag::chatty) && (task.flags & rpc_task_flag::major_seen)) {
        printk("%s: server %s OK\n", client.program_name, client.server_name);
        task.flags &= ~rpc_task_flag::major_seen;
    }
    u32 length = request.receive.length;
    if (length < SHORTEST_REPLY) {
        printk("%s: too small RPC reply size (%d bytes)\n", client.program_name, length);
        end_task(task, -EIO);
        return;
    }

    auto* reply = static_cast<be32*>(task.buffer);
    // Rounds down, so 30 bytes count as 7 words and a broken last word is never read as a whole
    // one.
    const be32* end = reply + length / WORD_SIZE;
    be32* results = call_verify(task, reply + 1, end);
    if (!results)
        return;

    // `results < end` comes first because a reply may hold no result word to compare. The flip of
    // `real_ids` makes the next encoding use the other pair of ids, and `setuid_retries` bounds
    // the swapping.
    if (client.program == RPC_NFS_PROGRAM && results < end &&
        (*results == to_be32(NFSERR_PERM) || *results == to_be32(NFSERR_ACCES)) &&
        (task.flags & rpc_task_flag::setuid) && task.setuid_retries) {
        if (rpc_tracing(rpc_trace::call))
            printk("RPC: %4d retry squashed uid\n", task.id);
        --task.setuid_retries;
        task.flags ^= rpc_task_flag::real_ids;
        task.action = call_encode;
        return;
    }

    task.action = nullptr;
    // Needs no null test: `call_encode` ended tasks with an unknown procedure and `call_receive`
    // those without a decoder. The decoder's return value becomes the final status of the call.
    rpc_procedure_info* procedure = procedure_of(task);
    task.status = procedure->decode(request, results, task.result);
    if (rpc_tracing(rpc_trace::call))
        printk("RPC: %4d call_decode result %d\n", task.id, task.status);
}

void call_refresh(rpc_call_task& task)
{
    trace_state(task, "call_refresh");
    // The slot is not held during the refresh, which is why the way back starts at `call_reserve`.
    // The buffer stays with the task.
    xprt_return_slot(task);
    task.action = call_refreshresult;
    task.status = 0;
    if (task.client->stats)
        ++task.client->stats->credential_refreshes;
    rpcauth_refresh(task);
}

void call_refreshresult(rpc_call_task& task)
{
    trace_state(task, "call_refreshresult");
    if (task.status < 0) {
        end_task(task, -EACCES);
        return;
    }
    task.action = call_reserve;
}

} // namespace

// Clearing the port and coming here is how other states ask for a new lookup. Action and status
// are set before `rpc_getport`, and `call_reserve` finds out from the port whether it worked.
void call_begin(rpc_call_task& task)
{
    trace_state(task, "call_begin");
    task.action = call_reserve;
    task.status = 0;
    if (!task.client->port)
        rpc_getport(task, *task.client);
}

// Lets a call through only with a known port and a current credential, in that order, and only
// then asks for a slot. A call that comes back here after a failure is checked again in full and
// counted again in the statistics.
void call_reserve(rpc_call_task& task)
{
    rpc_client_handle& client = *task.client;
    if (rpc_tracing(rpc_trace::call))
        printk("RPC: %4d call_reserve\n", task.id);
    if (!client.port) {
        bool soft = client.flags & rpc_client_flag::soft;
        printk("<5>%s: couldn't bind to server %s - %s.\n", client.program_name, client.server_name,
               soft ? "giving up" : "retrying");
        if (soft) {
            end_task(task, -EIO);
            return;
        }
        // Only `call_begin` asks the portmapper again.
        task.action = call_begin;
        rpc_delay(task, BIND_RETRY_TICKS);
        return;
    }
    // Tested before a slot is taken, since `call_refresh` would only have to give it back.
    if (!rpcauth_is_current(task)) {
        task.action = call_refresh;
        return;
    }
    task.action = call_reserveresult;
    task.status = 0;
    task.timeout = client.transport->timeout.slot_wait;
    if (client.stats)
        ++client.stats->calls;
    xprt_reserve(task);
}
