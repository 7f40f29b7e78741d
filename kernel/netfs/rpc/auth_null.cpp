// AUTH_NULL: no credential, and a verifier of nothing.

#include "abi/errno.h"
#include "core/printk.h"
#include "core/task.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"

#include <new>

namespace {

// Matches the four words that `nul_marshal` writes; the reply slack of two matches what
// `nul_validate` steps over.
constexpr u32 NULL_CREDENTIAL_SLACK = 4;
constexpr u32 NULL_REPLY_SLACK = 2;
constexpr u32 NULL_EXPIRY = 30 * 60 * HZ;
constexpr unsigned NULL_MARSHALLED_WORDS = 4; // flavour and length of credential and verifier

rpc_authenticator* nul_create(rpc_client_handle& client)
{
    if (rpc_tracing(rpc_trace::auth))
        printk("RPC: creating NULL authenticator for client %p\n", static_cast<void*>(&client));
    return rpcauth_create_authenticator(auth_null_flavor, NULL_EXPIRY, NULL_CREDENTIAL_SLACK,
                                        NULL_REPLY_SLACK);
}

void nul_destroy(rpc_authenticator& auth)
{
    if (rpc_tracing(rpc_trace::auth))
        printk("RPC: destroying NULL authenticator %p\n", static_cast<void*>(&auth));
    rpcauth_destroy_authenticator(auth);
}

// Reports failure twice, as a null result and as `-ENOMEM` in the task. The credential is born
// `uptodate`, since there is nothing to fetch and `nul_refresh` can only fail.
rpc_credential* nul_create_cred(rpc_call_task& task)
{
    void* memory = rpc_allocate(task.flags, sizeof(rpc_credential));
    if (!memory) {
        task.status = -ENOMEM;
        return nullptr;
    }
    // Filed under the caller's uid, where the next lookup of that caller searches.
    u32 uid = (task.flags & rpc_task_flag::root_creds) ? 0 : current->uid;
    return new (memory) rpc_credential{.flags = rpc_cred_flag::uptodate, .uid = uid};
}

void nul_destroy_cred(rpc_credential& credential)
{
    rpc_free(&credential);
}

// Any credential will do, because `nul_marshal` puts nothing of it on the wire.
bool nul_match(rpc_call_task&, rpc_credential&)
{
    return true;
}

be32* nul_marshal(rpc_call_task&, be32* at, bool)
{
    // Zero is the number of the null flavour and also an empty length, so the same word serves
    // four times and needs no byte swapping.
    for (unsigned word = 0; word < NULL_MARSHALLED_WORDS; ++word)
        *at++ = {};
    return at;
}

// The negative status makes `call_refreshresult` end the task.
int nul_refresh(rpc_call_task& task)
{
    return task.status = -EACCES;
}

// Reads two words without a bounds check; `verify_accepted` has made sure that both lie inside the
// reply. Null sends the call through `garbage`, and success returns the word after the empty
// verifier.
be32* nul_validate(rpc_call_task&, be32* at)
{
    u32 flavor = at[0].host();
    if (flavor != RPC_AUTH_NULL) {
        printk("RPC: bad verf flavor: %ld\n", static_cast<long>(flavor));
        return nullptr;
    }
    u32 size = at[1].host();
    if (size) {
        printk("RPC: bad verf size: %ld\n", static_cast<long>(size));
        return nullptr;
    }
    return at + 2;
}

} // namespace

constinit const rpc_auth_flavor auth_null_flavor = {
    .number = RPC_AUTH_NULL,
    .name = "NULL",
    .create = nul_create,
    .destroy = nul_destroy,
    .create_credential = nul_create_cred,
    .destroy_credential = nul_destroy_cred,
    .match = nul_match,
    .marshal = nul_marshal,
    .refresh = nul_refresh,
    .validate = nul_validate,
};
