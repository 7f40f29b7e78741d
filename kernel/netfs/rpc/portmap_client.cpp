// The portmapper client: a child task asks the server's portmapper for a client's port, so that
// no thread waits for it; and the local services register their ports.
//
// Lookups run as asynchronous tasks; registration sleeps in the caller.

#include "abi/errno.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/pmap.h"
#include "netfs/rpc/sched.h"
#include "netfs/rpc/xprt.h"

namespace {

namespace pmap_procedure {
constexpr u32 set = 1;
constexpr u32 unset = 2;
constexpr u32 get = 3;
} // namespace pmap_procedure

constexpr u32 PMAP_VERSION_COUNT = 3;

// The mapping the portmapper is asked about, as a client holds it.
struct pmap_mapping {
    // Order and offsets must match the fields of rpc_client_handle, because mapping_of views a
    // handle's own fields through this type.
    u32 program;
    u32 version;
    u32 protocol;
    be16 port;
};

// The mapping as the portmapper's calls carry it.
struct pmap_wire_mapping {
    be32 program;
    be32 version;
    be32 protocol;
    be32 port;
};
static_assert(sizeof(pmap_wire_mapping) == 16);

// Fills both codec slots of procedure 0, so using either gives -EIO.
int xdr_error(rpc_request_slot&, be32*, void*)
{
    return -EIO;
}

int xdr_encode_mapping(rpc_request_slot& request, be32* at, void* argument)
{
    auto& mapping = *static_cast<pmap_mapping*>(argument);
    if (rpc_tracing(rpc_trace::portmap))
        printk("RPC: xdr_encode_mapping(%d, %d, %d, %d)\n", mapping.program, mapping.version,
               mapping.protocol, mapping.port.host());
    auto& wire = *reinterpret_cast<pmap_wire_mapping*>(at);
    // The port is widened by way of host order, because on the wire it fills a whole word: port
    // 2049 is sent as the bytes 00 00 08 01.
    wire = {.program = to_be32(mapping.program),
            .version = to_be32(mapping.version),
            .protocol = to_be32(mapping.protocol),
            .port = to_be32(mapping.port.host())};
    // The message ends 16 / 4 = 4 words after the start of the mapping.
    rpc_end_message(request, at + sizeof wire / sizeof(be32));
    return 0;
}

// Replies end at the received length; a cut one is no answer.
bool reply_holds(rpc_request_slot& request, const be32* at)
{
    // The whole word must lie within the received bytes, counted from the first segment. A word at
    // offset 24 needs a length of at least 28; with 27 it is refused.
    auto* start = static_cast<const u8*>(request.receive.segments[0].base);
    return reinterpret_cast<const u8*>(at + 1) <= start + request.receive.length;
}

int xdr_decode_bool(rpc_request_slot& request, be32* at, void* result)
{
    if (!reply_holds(request, at))
        return -EIO;
    *static_cast<int*>(result) = static_cast<int>(at->host());
    return 0;
}

// The result must point to a be16, which takes the low 16 bits of the word. Port 0 is no error
// here; pmap_getport_done turns it into one.
int xdr_decode_port(rpc_request_slot& request, be32* at, void* result)
{
    if (!reply_holds(request, at))
        return -EIO;
    *static_cast<be16*>(result) = to_be16(static_cast<u16>(at->host()));
    return 0;
}

rpc_call_stats pmap_stats = {.program = &pmap_program};

// The position in the table is the procedure number, so the order is fixed: get is 3 and must find
// pmap_get in the fourth entry.
rpc_procedure_info pmap_procedures[] = {
    {.name = "pmap_null", .encode = xdr_error, .decode = xdr_error, .buffer_size = 0},
    {.name = "pmap_set", .encode = xdr_encode_mapping, .decode = xdr_decode_bool, .buffer_size = 4},
    {.name = "pmap_unset",
     .encode = xdr_encode_mapping,
     .decode = xdr_decode_bool,
     .buffer_size = 4},
    {.name = "pmap_get", .encode = xdr_encode_mapping, .decode = xdr_decode_port, .buffer_size = 4},
};

rpc_version_info pmap_version2 = {
    .number = RPC_PMAP_VERSION,
    .procedure_count = sizeof pmap_procedures / sizeof pmap_procedures[0],
    .procedures = pmap_procedures,
};

rpc_version_info* pmap_versions[PMAP_VERSION_COUNT] = {nullptr, nullptr, &pmap_version2};

// The handle holds its mapping as four consecutive fields, from `program` to `port`.
pmap_mapping& mapping_of(rpc_client_handle& client)
{
    // The cast below holds only while the fields lie 4, 8 and 12 bytes after program. Moving one
    // of them in the handle stops the build here instead of sending a wrong mapping.
    static_assert(offsetof(rpc_client_handle, version) == offsetof(rpc_client_handle, program) + 4);
    static_assert(offsetof(rpc_client_handle, protocol) ==
                  offsetof(rpc_client_handle, program) + 8);
    static_assert(offsetof(rpc_client_handle, port) == offsetof(rpc_client_handle, program) + 12);
    return *reinterpret_cast<pmap_mapping*>(&client.program);
}

// The flag is cleared before the wake-up, since a woken task may come back to rpc_getport and
// would go to sleep again if it still saw binding.
void end_binding(rpc_client_handle& client)
{
    client.flags &= ~rpc_client_flag::binding;
    rpc_wake_all(client.bindwait);
}

} // namespace

constinit rpc_program_info pmap_program = {
    .name = "portmap",
    .number = RPC_PMAP_PROGRAM,
    .version_count = PMAP_VERSION_COUNT,
    .versions = pmap_versions,
    .stats = &pmap_stats,
};

// Works on a copy of the address, so the caller's port is unchanged. Until a handle exists the
// transport belongs to this function, which is why it destroys it when rpc_create_client fails.
rpc_client_handle* pmap_client_new(const char* host_name, const inet_socket_address& address,
                                   int protocol)
{
    inet_socket_address portmapper = address;
    portmapper.port = to_be16(RPC_PMAP_PORT);
    rpc_transport* transport = xprt_create_proto(protocol, portmapper, nullptr);
    if (!transport)
        return nullptr;
    rpc_client_handle* client =
        rpc_create_client(transport, host_name, pmap_program, RPC_PMAP_VERSION, RPC_AUTH_NULL);
    if (!client) {
        xprt_destroy(*transport);
        return nullptr;
    }
    // With oneshot set, the release of the last user destroys the handle, so callers that make one
    // call on it need no shutdown.
    client->flags |= rpc_client_flag::soft | rpc_client_flag::chatty | rpc_client_flag::oneshot;
    return client;
}

// One lookup runs at a time for each client. The first task sets binding and starts a child;
// others queue on bindwait and go on at call_reserve when woken, whether or not a port was found.
void rpc_getport(rpc_call_task& task, rpc_client_handle& client)
{
    if (rpc_tracing(rpc_trace::portmap))
        printk("RPC: %4d rpc_getport(%s, %d, %d, %d)\n", task.id, client.server_name,
               client.program, client.version, client.protocol);
    if (client.flags & rpc_client_flag::binding) {
        rpc_sleep_on(client.bindwait, task, nullptr, nullptr);
        task.action = call_reserve;
        return;
    }
    client.flags |= rpc_client_flag::binding;
    task.status = -EACCES;

    // Asked by datagram whatever the client's transport: a stream would connect here, and this
    // may run in `rpciod`.
    rpc_client_handle* portmapper =
        pmap_client_new(client.server_name, client.transport->address, IPPROTO_UDP);
    rpc_call_task* child = portmapper ? rpc_new_child(portmapper, task) : nullptr;
    // Without a child nothing would call pmap_getport_done, so binding must end here or the queued
    // tasks would wait on. A null action leaves this task no further step.
    if (!child) {
        end_binding(client);
        task.status = -EIO;
        task.action = nullptr;
        return;
    }
    task.status = 0;
    // The question is read from the client's own fields and the answer is written straight into
    // client.port, so the client must outlive the child.
    rpc_call_setup(*child, pmap_procedure::get, &mapping_of(client), &client.port, 0);
    rpc_run_child(task, *child, pmap_getport_done);
}

// Runs on the parent task, so task.client is the client being bound and not the portmapper's
// handle. An error status is kept, and port 0, meaning no such service, becomes -EACCES.
void pmap_getport_done(rpc_call_task& task)
{
    rpc_client_handle& client = *task.client;
    if (rpc_tracing(rpc_trace::portmap))
        printk("RPC: %4d pmap_getport_done(status %d, port %d)\n", task.id, task.status,
               client.port.host());
    if (task.status < 0) {
        task.action = nullptr;
    } else if (!client.port) {
        task.status = -EACCES;
        task.action = nullptr;
    } else {
        // The port must reach the transport's address as well, since the decoder filled in only
        // the handle.
        client.transport->address.port = client.port;
    }
    end_binding(client);
}

// Two answers come back: the return value tells whether the call worked, and result holds the
// portmapper's own yes or no, written only when a reply was decoded. Callers need to check both.
int rpc_portmap_register(u32 program, u32 version, int protocol, u16 port, int& result)
{
    if (rpc_tracing(rpc_trace::portmap))
        printk("RPC: registering (%d, %d, %d, %d) with portmapper.\n", program, version, protocol,
               port);
    inet_socket_address local = {.family = AF_INET, .address = INADDR_LOOPBACK};
    rpc_client_handle* portmapper = pmap_client_new("localhost", local, IPPROTO_UDP);
    if (!portmapper) {
        if (rpc_tracing(rpc_trace::portmap))
            printk("RPC: couldn't create pmap client\n");
        return -EACCES;
    }
    pmap_mapping mapping = {.program = program,
                            .version = version,
                            .protocol = static_cast<u32>(protocol),
                            .port = to_be16(port)};
    // A port of 0 asks for removal: 2049 goes to set, 0 to unset. Flags of 0 make the call
    // synchronous, so the mapping may live on this stack. The oneshot handle must not be used
    // after the call.
    int status = rpc_call(*portmapper, port ? pmap_procedure::set : pmap_procedure::unset, &mapping,
                          &result, 0);
    if (rpc_tracing(rpc_trace::portmap))
        printk("RPC: registration status %d/%d\n", status, result);
    return status;
}
