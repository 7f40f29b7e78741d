// The lock manager's codings in the form the RPC server's procedure tables take: each gives
// non-zero when the arguments were decoded within the call, or when the reply fits.
#pragma once

#include "netfs/lockd/xdr.h"

struct svc_request;

int nlmsvc_decode_testargs(svc_request& request, be32* at, void* arguments);
int nlmsvc_decode_lockargs(svc_request& request, be32* at, void* arguments);
int nlmsvc_decode_cancargs(svc_request& request, be32* at, void* arguments);
int nlmsvc_decode_unlockargs(svc_request& request, be32* at, void* arguments);
int nlmsvc_decode_shareargs(svc_request& request, be32* at, void* arguments);
int nlmsvc_decode_notify(svc_request& request, be32* at, void* arguments);
int nlmsvc_decode_reboot(svc_request& request, be32* at, void* arguments);
int nlmsvc_decode_res(svc_request& request, be32* at, void* result);
int nlmsvc_decode_void(svc_request& request, be32* at, void* arguments);

int nlmsvc_encode_res(svc_request& request, be32* at, void* result);
int nlmsvc_encode_testres(svc_request& request, be32* at, void* result);
int nlmsvc_encode_shareres(svc_request& request, be32* at, void* result);
int nlmsvc_encode_void(svc_request& request, be32* at, void* result);
