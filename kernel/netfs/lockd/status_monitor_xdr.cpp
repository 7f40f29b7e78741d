// The status monitor's program as we call it: SM_MON and SM_UNMON, which ask it to watch a peer
// and to call our reboot-notice procedure when the peer comes back.
//
// Encoders and decoders run in the calling task; none sleeps.

#include "abi/errno.h"
#include "call_buffers.h"
#include "netfs/lockd/xdr.h"
#include "netfs/rpc/clnt.h"

namespace {

// Describes the status monitor to the RPC client as nested tables: a program holds versions, a
// version holds procedures, and a procedure names its encoder, decoder and buffer size. For a
// call, the encoder writes the nsm_args and records the message length; the decoder reads the
// reply, up to its end, into an nsm_res and gives -EIO if it is cut short. Only sm_mon and
// sm_unmon have working coders.
constexpr u32 MONITOR_SIZE = 271;
constexpr u32 UNMONITOR_SIZE = 267;

int xdr_encode_mon(rpc_request_slot& request, be32* at, void* argument)
{
    nlm_set_message_length(request,
                           nsm_encode_monitor(at, *static_cast<nsm_args*>(argument), true));
    return 0;
}

int xdr_encode_unmon(rpc_request_slot& request, be32* at, void* argument)
{
    nlm_set_message_length(request,
                           nsm_encode_monitor(at, *static_cast<nsm_args*>(argument), false));
    return 0;
}

int xdr_decode_stat_res(rpc_request_slot& request, be32* at, void* result)
{
    if (!nsm_decode_stat_res(at, nlm_reply_end(request), *static_cast<nsm_res*>(result)))
        return -EIO;
    return 0;
}

// This answer is one word, the state, where sm_mon's has a status word before it.
int xdr_decode_stat(rpc_request_slot& request, be32* at, void* result)
{
    if (!nsm_decode_stat(at, nlm_reply_end(request), *static_cast<nsm_res*>(result)))
        return -EIO;
    return 0;
}

// Fills both slots of the procedures that are not called, so that using one fails with -EACCES.
int xdr_error(rpc_request_slot&, be32*, void*)
{
    return -EACCES;
}

// The position is the procedure number, with sm_mon at 2 and sm_unmon at 3, so the unused entries
// must stay to keep the others in place.
constinit rpc_procedure_info nsm_procedures[] = {
    {.name = "sm_null", .encode = xdr_error, .decode = xdr_error, .buffer_size = 0},
    {.name = "sm_stat", .encode = xdr_error, .decode = xdr_error, .buffer_size = 0},
    {.name = "sm_mon",
     .encode = xdr_encode_mon,
     .decode = xdr_decode_stat_res,
     .buffer_size = MONITOR_SIZE},
    {.name = "sm_unmon",
     .encode = xdr_encode_unmon,
     .decode = xdr_decode_stat,
     .buffer_size = UNMONITOR_SIZE},
    {.name = "sm_unmon_all", .encode = xdr_error, .decode = xdr_error, .buffer_size = 0},
    {.name = "sm_simu_crash", .encode = xdr_error, .decode = xdr_error, .buffer_size = 0},
    {.name = "sm_notify", .encode = xdr_error, .decode = xdr_error, .buffer_size = 0},
};

constexpr u32 NSM_VERSION_COUNT = 2;

rpc_version_info nsm_version1 = {
    .number = NSM_VERSION,
    .procedure_count = sizeof nsm_procedures / sizeof nsm_procedures[0],
    .procedures = nsm_procedures,
};

// Indexed by version number: version 1 sits at index 1 and index 0 is empty, hence a count of 2.
rpc_version_info* nsm_versions[NSM_VERSION_COUNT] = {nullptr, &nsm_version1};

rpc_call_stats nsm_stats = {.program = &nsm_program};

} // namespace

constinit rpc_program_info nsm_program = {
    .name = "statd",
    .number = NSM_PROGRAM,
    .version_count = NSM_VERSION_COUNT,
    .versions = nsm_versions,
    .stats = &nsm_stats,
};
