// The lock manager's arguments and results as the RPC server hands them over: each decoder reads
// the call's words and no further, each encoder writes the reply within its buffer and ends it.
//
// Runs in the lock daemon; nothing here sleeps.

#include "netfs/lockd/service_xdr.h"

#include "netfs/rpc/svc.h"

namespace {

// Adapts the bounded XDR coders to the hooks an RPC server calls, which take an untyped record and
// return an int. A decode hook finds the end of the received call, casts the record and returns 1
// if the coder succeeded, 0 if it gave null. An encode hook bounds the coder by the reply area
// and, on success, records where the reply ends.
be32* reply_limit(const svc_request& request)
{
    return request.result.area + request.result.size;
}

// A hook passes in a coder that shares its own name; the parameter type picks the overload that
// takes an end pointer, so the hook does not call itself. The cast is unchecked, so Record must be
// the type that really lies behind the pointer.
template <typename Record, be32* (*decode)(be32*, const be32*, Record&)>
int decode_with(svc_request& request, be32* at, void* record)
{
    be32* end = decode(at, svc_call_end(request), *static_cast<Record*>(record));
    return end != nullptr;
}

template <be32* (*encode)(be32*, const be32*, const nlm_res&)>
int encode_with(svc_request& request, be32* at, void* record)
{
    be32* end = encode(at, reply_limit(request), *static_cast<const nlm_res*>(record));
    if (!end)
        return 0;
    // Set only after a complete encoding; a reply that did not fit leaves the recorded end as it
    // was.
    svc_set_reply_end(request, end);
    return 1;
}

} // namespace

int nlmsvc_decode_testargs(svc_request& request, be32* at, void* arguments)
{
    return decode_with<nlm_args, nlmsvc_decode_testargs>(request, at, arguments);
}

int nlmsvc_decode_lockargs(svc_request& request, be32* at, void* arguments)
{
    return decode_with<nlm_args, nlmsvc_decode_lockargs>(request, at, arguments);
}

int nlmsvc_decode_cancargs(svc_request& request, be32* at, void* arguments)
{
    return decode_with<nlm_args, nlmsvc_decode_cancargs>(request, at, arguments);
}

int nlmsvc_decode_unlockargs(svc_request& request, be32* at, void* arguments)
{
    return decode_with<nlm_args, nlmsvc_decode_unlockargs>(request, at, arguments);
}

int nlmsvc_decode_shareargs(svc_request& request, be32* at, void* arguments)
{
    return decode_with<nlm_args, nlmsvc_decode_shareargs>(request, at, arguments);
}

int nlmsvc_decode_notify(svc_request& request, be32* at, void* arguments)
{
    return decode_with<nlm_reboot, nlmsvc_decode_notify>(request, at, arguments);
}

int nlmsvc_decode_reboot(svc_request& request, be32* at, void* arguments)
{
    return decode_with<nlm_reboot, nlmsvc_decode_reboot>(request, at, arguments);
}

int nlmsvc_decode_res(svc_request& request, be32* at, void* result)
{
    return decode_with<nlm_res, nlmsvc_decode_res>(request, at, result);
}

int nlmsvc_decode_void(svc_request& request, be32* at, void*)
{
    // Nothing is read, so a position equal to the end, a call without arguments, is valid.
    return at <= svc_call_end(request);
}

int nlmsvc_encode_res(svc_request& request, be32* at, void* result)
{
    return encode_with<nlmsvc_encode_res>(request, at, result);
}

int nlmsvc_encode_testres(svc_request& request, be32* at, void* result)
{
    return encode_with<nlmsvc_encode_testres>(request, at, result);
}

int nlmsvc_encode_shareres(svc_request& request, be32* at, void* result)
{
    return encode_with<nlmsvc_encode_shareres>(request, at, result);
}

int nlmsvc_encode_void(svc_request& request, be32* at, void*)
{
    svc_set_reply_end(request, at);
    return 1;
}
