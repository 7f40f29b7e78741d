// AUTH_UNIX: the caller's ids, its first 16 groups and the machine's name; any verifier of the
// short kinds is accepted.

#include "abi/errno.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"
#include "netfs/rpc/xdr.h"

#include <algorithm>
#include <new>

namespace {

constexpr unsigned UNIX_GROUPS = 16;
// Ends a group list and fills the unused places. Zero could not serve, being a valid group.
constexpr u32 NO_GROUP = ~0U;
constexpr u32 UNIX_CREDENTIAL_SLACK = 29;
// A starting value only: `unx_validate` replaces it with the size of the verifier a server really
// sends.
constexpr u32 UNIX_REPLY_SLACK = 2;
constexpr u32 UNIX_EXPIRY = 60 * HZ;
constexpr u32 MAX_VERIFIER = 400; // bytes

struct unix_credential : rpc_credential {
    u32 fsuid = 0;
    u32 gid = 0;
    u32 fsgid = 0;
    u32 groups[UNIX_GROUPS] = {}; // a shorter list ends with `NO_GROUP`
};
// The type's own nineteen words take 76 bytes, which leaves 16 for the base.
static_assert(sizeof(unix_credential) == 92);

// The cast is unchecked. It holds only for credentials built by `unx_create_cred` or
// `authunix_fake_cred`, which allocate the larger type.
unix_credential& unix_cred(rpc_credential& credential)
{
    return static_cast<unix_credential&>(credential);
}

// The groups as a credential of the current task holds them.
u32 current_group(unsigned index)
{
    // With 3 groups, indexes 0 to 2 give groups and 3 to 15 give `NO_GROUP`; with 20, the last
    // four are never seen. Creation and matching both read the groups through here, so they cut a
    // long list at the same place.
    return index < std::min(current->ngroups, UNIX_GROUPS) ? current->groups[index] : NO_GROUP;
}

rpc_authenticator* unx_create(rpc_client_handle& client)
{
    if (rpc_tracing(rpc_trace::auth))
        printk("RPC: creating UNIX authenticator for client %p\n", static_cast<void*>(&client));
    return rpcauth_create_authenticator(auth_unix_flavor, UNIX_EXPIRY, UNIX_CREDENTIAL_SLACK,
                                        UNIX_REPLY_SLACK);
}

void unx_destroy(rpc_authenticator& auth)
{
    if (rpc_tracing(rpc_trace::auth))
        printk("RPC: destroying UNIX authenticator %p\n", static_cast<void*>(&auth));
    rpcauth_destroy_authenticator(auth);
}

rpc_credential* unx_create_cred(rpc_call_task& task)
{
    bool root = task.flags & rpc_task_flag::root_creds;
    if (rpc_tracing(rpc_trace::auth))
        printk("RPC:      allocating UNIX cred for uid %d gid %d\n", root ? 0 : current->uid,
               root ? 0 : current->gid);
    void* memory = rpc_allocate(task.flags, sizeof(unix_credential));
    if (!memory) {
        task.status = -ENOMEM;
        return nullptr;
    }
    // The ids start at zero, which is all a root credential needs, so the root branch sets only
    // the groups.
    auto* credential = new (memory) unix_credential{};
    credential->flags = rpc_cred_flag::uptodate;
    if (root) {
        // Left at zero, the array would go out as sixteen memberships of group 0.
        std::ranges::fill(credential->groups, NO_GROUP);
        return credential;
    }
    credential->uid = current->uid;
    credential->fsuid = current->fsuid;
    credential->gid = current->gid;
    credential->fsgid = current->fsgid;
    for (unsigned index = 0; index < UNIX_GROUPS; ++index)
        credential->groups[index] = current_group(index);
    return credential;
}

void unx_destroy_cred(rpc_credential& credential)
{
    rpc_free(&credential);
}

// The whole group list is compared, its length with it: a caller that dropped groups must not be
// sent the ones it had.
bool unx_match(rpc_call_task& task, rpc_credential& credential)
{
    unix_credential& cred = unix_cred(credential);
    // Checking the first place is enough, since `NO_GROUP` there means an empty list. The current
    // task's ids play no part, because the call goes out as root whoever makes it.
    if (task.flags & rpc_task_flag::root_creds)
        return !cred.uid && !cred.gid && !cred.fsuid && !cred.fsgid && cred.groups[0] == NO_GROUP;
    if (cred.uid != current->uid || cred.gid != current->gid || cred.fsuid != current->fsuid ||
        cred.fsgid != current->fsgid)
        return false;
    // Comparing the unused places too is what catches a change of length: groups 10, 20 against 10
    // alone differ at index 1, where one side has `NO_GROUP`.
    for (unsigned index = 0; index < UNIX_GROUPS; ++index) {
        if (cred.groups[index] != current_group(index))
            return false;
    }
    return true;
}

// Writes the credential and an empty verifier, and returns the word after them, where the
// arguments begin. `real_ids` chooses between the real and the file system ids; the groups are the
// same for both.
be32* unx_marshal(rpc_call_task& task, be32* at, bool real_ids)
{
    unix_credential& cred = unix_cred(*task.credential);
    rpc_client_handle& client = *task.client;
    *at++ = to_be32(RPC_AUTH_UNIX);
    // The length is known only when the body is complete, so its word is skipped here and filled
    // in at the end. An 8-byte name and 2 groups make 9 words after it, so it becomes 36.
    be32* length = at++;
    be32* body = at;
    *at++ = to_be32(jiffies / HZ);
    *at++ = to_be32(client.node_name_length);
    at = xdr_encode_opaque_bytes(at, client.node_name, client.node_name_length);
    *at++ = to_be32(real_ids ? cred.uid : cred.fsuid);
    *at++ = to_be32(real_ids ? cred.gid : cred.fsgid);
    // Also filled in later, once the loop has found the end of the list. A full list has no
    // `NO_GROUP`, so the loop needs its limit of 16 as well.
    be32* count = at++;
    unsigned groups = 0;
    while (groups < UNIX_GROUPS && cred.groups[groups] != NO_GROUP)
        *at++ = to_be32(cred.groups[groups++]);
    *count = to_be32(groups);
    *length = to_be32(static_cast<u32>((at - body) * sizeof(be32)));
    *at++ = {};
    *at++ = {};
    return at;
}

// Marks the credential fresh but still fails this task: `call_refreshresult` turns a negative
// status into the end of the call.
int unx_refresh(rpc_call_task& task)
{
    if (task.credential)
        task.credential->flags |= rpc_cred_flag::uptodate;
    return task.status = -EACCES;
}

be32* unx_validate(rpc_call_task& task, be32* at)
{
    u32 flavor = at[0].host();
    if (flavor != RPC_AUTH_NULL && flavor != RPC_AUTH_UNIX && flavor != RPC_AUTH_SHORT) {
        printk("RPC: bad verf flavor: %ld\n", static_cast<long>(flavor));
        return nullptr;
    }
    u32 size = at[1].host();
    // Checked before the size is used, so the returned pointer is at most 102 words past `at`. It
    // may still lie beyond the reply, which `verify_accepted` tests before reading there.
    if (size > MAX_VERIFIER) {
        printk("RPC: giant verf size: %ld\n", static_cast<long>(size));
        return nullptr;
    }
    // Kept with the authenticator, so it outlasts this call. A verifier of 10 bytes fills 3 words,
    // which with flavour and length gives 5.
    task.client->auth->reply_slack = xdr_quadlen(size) + 2;
    return at + 2 + xdr_quadlen(size);
}

} // namespace

constinit const rpc_auth_flavor auth_unix_flavor = {
    .number = RPC_AUTH_UNIX,
    .name = "UNIX",
    .create = unx_create,
    .destroy = unx_destroy,
    .create_credential = unx_create_cred,
    .destroy_credential = unx_destroy_cred,
    .match = unx_match,
    .marshal = unx_marshal,
    .refresh = unx_refresh,
    .validate = unx_validate,
};

// Builds a credential for ids that need not be the current task's and hangs it on the task
// directly, without a lookup. Unlike `unx_create_cred`, it leaves `task.status` alone when memory
// runs out, so the caller must test for null.
rpc_credential* authunix_fake_cred(rpc_call_task& task, u32 uid, u32 gid)
{
    if (rpc_tracing(rpc_trace::auth))
        printk("RPC:      allocating fake UNIX cred for uid %d gid %d\n", uid, gid);
    void* memory = rpc_allocate(task.flags, sizeof(unix_credential));
    if (!memory)
        return nullptr;
    auto* credential = new (memory) unix_credential{};
    credential->count = 1;
    credential->flags = rpc_cred_flag::uptodate | rpc_cred_flag::dead;
    // Both pairs are set alike, so `unx_marshal` sends the same ids whichever pair it is asked
    // for.
    credential->uid = credential->fsuid = uid;
    credential->gid = credential->fsgid = gid;
    std::ranges::fill(credential->groups, NO_GROUP);
    task.credential = credential;
    return credential;
}
