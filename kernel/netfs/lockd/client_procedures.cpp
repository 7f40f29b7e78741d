// The lock manager's program as a client calls it: its procedures, and the encoding of their
// arguments and the decoding of their replies.
//
// Encoders and decoders run in the calling task or in `rpciod`; none sleeps.

#include "abi/errno.h"
#include "call_buffers.h"
#include "netfs/lockd/lockd.h"
#include "netfs/lockd/xdr.h"
#include "netfs/rpc/clnt.h"
#include "vfs/file_lock.h"

#include <iterator>

// The wire carries the file locks' own values.
static_assert(nlm_type::read == F_RDLCK && nlm_type::write == F_WRLCK &&
              nlm_type::unlock == F_UNLCK);
static_assert(NLM_TO_END == LOCK_TO_END);

namespace {

int encode_void(rpc_request_slot& request, be32* at, void*)
{
    nlm_set_message_length(request, at);
    return 0;
}

int decode_void(rpc_request_slot&, be32*, void*)
{
    return 0;
}

template <be32* (*encode)(be32*, const nlm_args&)>
int encode_arguments(rpc_request_slot& request, be32* at, void* argument)
{
    nlm_set_message_length(request, encode(at, *static_cast<nlm_args*>(argument)));
    return 0;
}

template <be32* (*encode)(be32*, const nlm_res&)>
int encode_result(rpc_request_slot& request, be32* at, void* argument)
{
    nlm_set_message_length(request, encode(at, *static_cast<nlm_res*>(argument)));
    return 0;
}

template <be32* (*decode)(be32*, const be32*, nlm_res&)>
int decode_result(rpc_request_slot& request, be32* at, void* result)
{
    if (!decode(at, nlm_reply_end(request), *static_cast<nlm_res*>(result)))
        return -EIO;
    return 0;
}

constexpr auto encode_testargs = encode_arguments<nlmclnt_encode_testargs>;
constexpr auto encode_lockargs = encode_arguments<nlmclnt_encode_lockargs>;
constexpr auto encode_cancargs = encode_arguments<nlmclnt_encode_cancargs>;
constexpr auto encode_unlockargs = encode_arguments<nlmclnt_encode_unlockargs>;
constexpr auto encode_res = encode_result<nlmclnt_encode_res>;
constexpr auto encode_testres = encode_result<nlmclnt_encode_testres>;
constexpr auto decode_res = decode_result<nlmclnt_decode_res>;
constexpr auto decode_testres = decode_result<nlmclnt_decode_testres>;

// Buffer sizes in bytes: the largest call or reply of each procedure.
constexpr u32 TEST_SIZE = 1164;
constexpr u32 LOCK_SIZE = 1176;
constexpr u32 CANCEL_SIZE = 1168;
constexpr u32 UNLOCK_SIZE = 1160;
constexpr u32 TEST_RESULT_SIZE = 1060;
constexpr u32 RESULT_SIZE = 16;

constexpr rpc_procedure_info undefined_procedure()
{
    return {.name = "nlm_undef", .encode = encode_void, .decode = decode_void, .buffer_size = 0};
}

// The _MSG and _RES forms expect no reply body: they have no decoder.
constinit rpc_procedure_info nlm_procedures[NLM_VERSION3_PROCEDURES] = {
    {.name = "nlm_null", .encode = encode_void, .decode = decode_void, .buffer_size = 0},
    {.name = "nlm_test",
     .encode = encode_testargs,
     .decode = decode_testres,
     .buffer_size = TEST_SIZE},
    {.name = "nlm_lock", .encode = encode_lockargs, .decode = decode_res, .buffer_size = LOCK_SIZE},
    {.name = "nlm_canc",
     .encode = encode_cancargs,
     .decode = decode_res,
     .buffer_size = CANCEL_SIZE},
    {.name = "nlm_unlock",
     .encode = encode_unlockargs,
     .decode = decode_res,
     .buffer_size = UNLOCK_SIZE},
    {.name = "nlm_granted",
     .encode = encode_testargs,
     .decode = decode_res,
     .buffer_size = TEST_SIZE},
    {.name = "nlm_test_msg",
     .encode = encode_testargs,
     .decode = nullptr,
     .buffer_size = TEST_SIZE},
    {.name = "nlm_lock_msg",
     .encode = encode_lockargs,
     .decode = nullptr,
     .buffer_size = LOCK_SIZE},
    {.name = "nlm_canc_msg",
     .encode = encode_cancargs,
     .decode = nullptr,
     .buffer_size = CANCEL_SIZE},
    {.name = "nlm_unlock_msg",
     .encode = encode_unlockargs,
     .decode = nullptr,
     .buffer_size = UNLOCK_SIZE},
    {.name = "nlm_granted_msg",
     .encode = encode_testargs,
     .decode = nullptr,
     .buffer_size = TEST_SIZE},
    {.name = "nlm_test_res",
     .encode = encode_testres,
     .decode = nullptr,
     .buffer_size = TEST_RESULT_SIZE},
    {.name = "nlm_lock_res", .encode = encode_res, .decode = nullptr, .buffer_size = RESULT_SIZE},
    {.name = "nlm_canc_res", .encode = encode_res, .decode = nullptr, .buffer_size = RESULT_SIZE},
    {.name = "nlm_unlock_res", .encode = encode_res, .decode = nullptr, .buffer_size = RESULT_SIZE},
    {.name = "nlm_granted_res",
     .encode = encode_res,
     .decode = nullptr,
     .buffer_size = RESULT_SIZE},
    undefined_procedure(),
    undefined_procedure(),
    undefined_procedure(),
    undefined_procedure(),
    undefined_procedure(),
    undefined_procedure(),
    undefined_procedure(),
    undefined_procedure(),
};

constexpr u32 NLM_VERSION_COUNT = 4;

rpc_version_info nlm_version1 = {
    .number = NLM_VERSION1,
    .procedure_count = NLM_VERSION1_PROCEDURES,
    .procedures = nlm_procedures,
};

rpc_version_info nlm_version3 = {
    .number = NLM_VERSION3,
    .procedure_count = NLM_VERSION3_PROCEDURES,
    .procedures = nlm_procedures,
};

rpc_version_info* nlm_versions[NLM_VERSION_COUNT] = {nullptr, &nlm_version1, nullptr,
                                                     &nlm_version3};

rpc_call_stats nlm_stats = {.program = &nlm_program};

} // namespace

constinit rpc_program_info nlm_program = {
    .name = "lockd",
    .number = NLM_PROGRAM,
    .version_count = NLM_VERSION_COUNT,
    .versions = nlm_versions,
    .stats = &nlm_stats,
};

const char* nlm_procedure_name(u32 procedure)
{
    return procedure < std::size(nlm_procedures) ? nlm_procedures[procedure].name : "unknown";
}
