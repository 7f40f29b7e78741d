// The server's side of the credential flavours: the table of checks by flavour number, and the
// checks of AUTH_NULL and AUTH_UNIX, which read a call's credential and verifier and write the
// reply's verifier.
//
// Runs in the service threads. Every word is read through the argument buffer, which knows how
// many the call holds.

#include "abi/errno.h"
#include "core/printk.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/svc.h"
#include "netfs/rpc/xdr.h"

namespace {

constexpr u32 SHORTEST_CREDENTIAL_WORDS = 3; // its length, the verifier's flavour and length
constexpr u32 LONGEST_MACHINE_NAME = 256;
constexpr u32 MOST_UNIX_GROUPS = 16;
constexpr u32 UNIX_ID_WORDS = 3; // uid, gid and the count of groups

void no_ids(svc_credential& credential)
{
    credential.uid = credential.gid = credential.groups[0] = SVC_NO_ID;
}

// Reads an empty verifier of flavour 0; false for any other.
bool null_verifier(svc_buffer& call)
{
    if (call.length < 2)
        return false;
    u32 flavor = call.take()->host();
    u32 length = call.take()->host();
    return flavor == RPC_AUTH_NULL && length == 0;
}

void write_null_verifier(svc_request& request)
{
    request.flags |= svc_request_flag::verifier_written;
    request.result.put(xdr_zero);
    request.result.put(xdr_zero);
}

void svcauth_null_check(svc_request& request, be32& accept, be32& status)
{
    svc_buffer& call = request.argument;
    if (call.length < SHORTEST_CREDENTIAL_WORDS) {
        accept = rpc_garbage_args;
        return;
    }
    if (call.take()->host() != 0) {
        if (rpc_tracing(rpc_trace::auth))
            printk("svc: bad null cred\n");
        status = rpc_autherr_badcred;
        return;
    }
    if (!null_verifier(call)) {
        if (rpc_tracing(rpc_trace::auth))
            printk("svc: bad null verf\n");
        status = rpc_autherr_badverf;
        return;
    }
    no_ids(request.credential);
    write_null_verifier(request);
}

// Skips `words` of the call, or gives false when it has fewer.
bool skip(svc_buffer& call, u32 words)
{
    if (call.length < words)
        return false;
    call.position += words;
    call.length -= words;
    return true;
}

void svcauth_unix_check(svc_request& request, be32& accept, be32& status)
{
    svc_buffer& call = request.argument;
    svc_credential& credential = request.credential;
    if (call.length < SHORTEST_CREDENTIAL_WORDS) {
        accept = rpc_garbage_args;
        return;
    }
    status = rpc_autherr_badcred;
    u32 body = xdr_quadlen(call.take()->host());
    if (body > call.length || !skip(call, 1))
        return;
    be32* word = call.take();
    if (!word || word->host() > LONGEST_MACHINE_NAME || !skip(call, xdr_quadlen(word->host())))
        return;
    if (call.length < UNIX_ID_WORDS)
        return;
    credential.uid = call.take()->host();
    credential.gid = call.take()->host();
    u32 groups = call.take()->host();
    if (groups > MOST_UNIX_GROUPS || call.length < groups)
        return;
    for (u32 index = 0; index < groups; ++index)
        credential.groups[index] = call.take()->host();
    credential.groups[groups] = SVC_NO_ID;
    if (!null_verifier(call)) {
        status = rpc_autherr_badverf;
        return;
    }
    status = rpc_auth_ok;
    write_null_verifier(request);
}

svc_auth_check flavor_checks[RPC_FLAVOR_COUNT] = {svcauth_null_check, svcauth_unix_check};

} // namespace

void svc_authenticate(svc_request& request, be32& accept, be32& status)
{
    accept = rpc_success;
    status = rpc_auth_ok;
    be32* word = request.argument.take();
    if (!word) {
        accept = rpc_garbage_args;
        return;
    }
    u32 flavor = word->host();
    if (rpc_tracing(rpc_trace::auth))
        printk("svc: svc_authenticate (%d)\n", flavor);
    if (flavor >= RPC_FLAVOR_COUNT || !flavor_checks[flavor]) {
        status = rpc_autherr_badcred;
        return;
    }
    request.credential.flavor = flavor;
    flavor_checks[flavor](request, accept, status);
}

int svcauth_add_flavor(u32 flavor, svc_auth_check check)
{
    if (flavor >= RPC_FLAVOR_COUNT || flavor_checks[flavor])
        return -EINVAL;
    flavor_checks[flavor] = check;
    return 0;
}

int svcauth_remove_flavor(u32 flavor)
{
    if (flavor >= RPC_FLAVOR_COUNT)
        return -EINVAL;
    flavor_checks[flavor] = nullptr;
    return 0;
}
