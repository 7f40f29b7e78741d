// The flavour registry and each authenticator's cache of credentials, eight chains by the low bits
// of the uid, from which unused credentials expire.
//
// Used from tasks only; nothing here sleeps but the flavours' allocations.

#include "abi/errno.h"
#include "core/printk.h"
#include "core/task.h"
#include "core/timer.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"

#include <new>

namespace {

// Indexed by flavour number. A null slot is free for rpcauth_register and makes rpcauth_new fail.
const rpc_auth_flavor* flavors[RPC_FLAVOR_COUNT] = {&auth_null_flavor, &auth_unix_flavor};

// A collection looks at no more than this many credentials.
constexpr unsigned MAX_COLLECTED = 500;

// The mask acts as a remainder only while the number of chains is a power of two. With eight
// chains, uid 1001 gives 1001 & 7 = 1.
unsigned chain_of(u32 uid)
{
    return uid & (RPC_CREDENTIAL_CHAINS - 1);
}

// Walks the links rather than the nodes, so the head needs no special case. The chain is found
// from the uid, which therefore must not change while the credential is cached. One that is not on
// the chain is left as it is.
void unlink_credential(rpc_authenticator& auth, rpc_credential& credential)
{
    for (rpc_credential** at = &auth.chains[chain_of(credential.uid)]; *at; at = &(*at)->next) {
        if (*at == &credential) {
            *at = credential.next;
            credential.next = nullptr;
            return;
        }
    }
}

void destroy_credential(rpc_authenticator& auth, rpc_credential& credential)
{
    if (auth.flavor->destroy_credential)
        auth.flavor->destroy_credential(credential);
    else
        rpc_free(&credential);
}

// Puts the credential at the head, restarts its expiry and takes a count for the user. It must not
// already be on a chain, or its old neighbours would be lost and the links could form a loop.
void insert_credential(rpc_authenticator& auth, rpc_credential& credential)
{
    rpc_credential*& head = auth.chains[chain_of(credential.uid)];
    credential.next = head;
    head = &credential;
    credential.expires = jiffies + auth.expiry;
    ++credential.count;
}

rpc_credential* rpcauth_cache_lookup(rpc_authenticator& auth, rpc_call_task& task)
{
    unsigned chain = (task.flags & rpc_task_flag::root_creds) ? 0 : chain_of(current->uid);
    // Collection comes before the search, while no unheld pointer is in hand; later it could free
    // the very credential just found.
    if (time_reached(auth.next_collection))
        rpcauth_gc_credcache(auth);

    rpc_credential* found = nullptr;
    for (rpc_credential** at = &auth.chains[chain]; *at; at = &(*at)->next) {
        if (auth.flavor->match(task, **at)) {
            // A hit is taken off its chain and put back at the head by insert_credential, so
            // recently used credentials are found first and their expiry counts from the last
            // lookup.
            found = *at;
            *at = found->next;
            found->next = nullptr;
            break;
        }
    }
    if (!found) {
        found = auth.flavor->create_credential(task);
        if (!found)
            return nullptr;
    }
    insert_credential(auth, *found);
    return found;
}

} // namespace

// Keeps the pointer, so the flavour must outlive its registration. A taken number gives -EPERM,
// even when the same flavour registers twice.
int rpcauth_register(const rpc_auth_flavor& flavor)
{
    if (flavor.number >= RPC_FLAVOR_COUNT)
        return -EINVAL;
    if (flavors[flavor.number])
        return -EPERM;
    flavors[flavor.number] = &flavor;
    return 0;
}

// Only the registered object itself, compared by address, can clear its slot. Authenticators
// already made still point to the flavour, so it must stay valid until they are gone.
int rpcauth_unregister(const rpc_auth_flavor& flavor)
{
    if (flavor.number >= RPC_FLAVOR_COUNT)
        return -EINVAL;
    if (flavors[flavor.number] != &flavor)
        return -EPERM;
    flavors[flavor.number] = nullptr;
    return 0;
}

// The result of create is stored even when null, so a failed create leaves client.auth null. An
// unknown flavour leaves the field untouched.
rpc_authenticator* rpcauth_new(u32 flavor, rpc_client_handle& client)
{
    if (flavor >= RPC_FLAVOR_COUNT || !flavors[flavor])
        return nullptr;
    rpc_authenticator* auth = flavors[flavor]->create(client);
    client.auth = auth;
    return auth;
}

void rpcauth_free_authenticator(rpc_authenticator& auth)
{
    auth.flavor->destroy(auth);
}

rpc_authenticator* rpcauth_create_authenticator(const rpc_auth_flavor& flavor, u32 expiry,
                                                u32 credential_slack, u32 reply_slack)
{
    void* memory = rpc_allocate(0, sizeof(rpc_authenticator));
    if (!memory)
        return nullptr;
    auto* auth = new (memory) rpc_authenticator{.expiry = expiry,
                                                .credential_slack = credential_slack,
                                                .reply_slack = reply_slack,
                                                .flavor = &flavor};
    rpcauth_init_credcache(*auth);
    return auth;
}

// The cache goes first, because its chains lie inside the authenticator and freeing a credential
// consults auth.flavor.
void rpcauth_destroy_authenticator(rpc_authenticator& auth)
{
    rpcauth_free_credcache(auth);
    rpc_free(&auth);
}

void rpcauth_init_credcache(rpc_authenticator& auth)
{
    for (rpc_credential*& chain : auth.chains)
        chain = nullptr;
    // The first collection comes after half the expiry and later ones a full expiry apart: with an
    // expiry of 600 ticks, after 300 and then at least 600 after each pass.
    auth.next_collection = jiffies + auth.expiry / 2;
}

// Frees credentials whatever their count, so no task may still hold one.
void rpcauth_free_credcache(rpc_authenticator& auth)
{
    for (rpc_credential*& chain : auth.chains) {
        while (rpc_credential* credential = chain) {
            // The head moves on before the credential is freed, since the next link lies in the
            // freed memory.
            chain = credential->next;
            destroy_credential(auth, *credential);
        }
    }
}

void rpcauth_gc_credcache(rpc_authenticator& auth)
{
    if (rpc_tracing(rpc_trace::auth))
        printk("RPC: gc'ing RPC credentials for auth %p\n", static_cast<void*>(&auth));
    // One budget serves all chains. If the third chain uses it up, the later ones are passed over
    // until the next collection.
    unsigned examined = 0;
    for (rpc_credential*& chain : auth.chains) {
        if (examined >= MAX_COLLECTED) {
            if (chain)
                printk("RPC: rpcauth_gc_credcache looping!\n");
            continue;
        }
        for (rpc_credential** at = &chain; *at && examined < MAX_COLLECTED; ++examined) {
            rpc_credential* credential = *at;
            // Both conditions are needed: a held credential stays however old, and an unused one
            // stays until it expires. After a removal the link already names the next credential,
            // so it advances only past one that is kept.
            if (!credential->count && time_reached(credential->expires)) {
                *at = credential->next;
                rpc_free(credential);
            } else {
                at = &credential->next;
            }
        }
    }
    auth.next_collection = jiffies + auth.expiry;
}

void rpcauth_insert_credcache(rpc_authenticator& auth, rpc_credential& credential)
{
    insert_credential(auth, credential);
}

// Overwrites task.credential, so one held before must be released first. The credential found
// comes with a count that rpcauth_releasecred gives back; null means the flavour could not make
// one.
rpc_credential* rpcauth_lookupcred(rpc_call_task& task)
{
    rpc_authenticator& auth = *task.client->auth;
    if (rpc_tracing(rpc_trace::auth))
        printk("RPC: %4d looking up %s cred\n", task.id, auth.flavor->name);
    task.credential = rpcauth_cache_lookup(auth, task);
    return task.credential;
}

bool rpcauth_matchcred(rpc_call_task& task, rpc_credential& credential)
{
    rpc_authenticator& auth = *task.client->auth;
    if (rpc_tracing(rpc_trace::auth))
        printk("RPC: %4d matching %s cred %p\n", task.id, auth.flavor->name,
               static_cast<void*>(&credential));
    return auth.flavor->match(task, credential);
}

void rpcauth_hold(rpc_call_task& task)
{
    if (rpc_tracing(rpc_trace::auth))
        printk("RPC: %4d holding %s cred %p\n", task.id, task.client->auth->flavor->name,
               static_cast<void*>(task.credential));
    if (task.credential)
        ++task.credential->count;
}

// Clears the task's pointer, so a second release does nothing. A live credential whose count
// reaches zero stays cached until collection.
void rpcauth_releasecred(rpc_call_task& task)
{
    rpc_authenticator& auth = *task.client->auth;
    rpc_credential* credential = task.credential;
    if (rpc_tracing(rpc_trace::auth))
        printk("RPC: %4d releasing %s cred %p\n", task.id, auth.flavor->name,
               static_cast<void*>(credential));
    task.credential = nullptr;
    if (!credential)
        return;
    if (credential->count)
        --credential->count;
    if (credential->flags & rpc_cred_flag::dead) {
        // A dead credential leaves its chain at the first release, so no lookup finds it again,
        // but is freed only with its last count. With a count of 2, the first release unlinks it,
        // and the second finds nothing to unlink and destroys it.
        unlink_credential(auth, *credential);
        if (!credential->count)
            destroy_credential(auth, *credential);
    }
}

be32* rpcauth_marshal(rpc_call_task& task, be32* at)
{
    rpc_authenticator& auth = *task.client->auth;
    if (rpc_tracing(rpc_trace::auth))
        printk("RPC: %4d marshaling %s cred %p\n", task.id, auth.flavor->name,
               static_cast<void*>(task.credential));
    return auth.flavor->marshal(task, at, task.flags & rpc_task_flag::real_ids);
}

be32* rpcauth_validate(rpc_call_task& task, be32* at)
{
    rpc_authenticator& auth = *task.client->auth;
    if (rpc_tracing(rpc_trace::auth))
        printk("RPC: %4d validating %s cred %p\n", task.id, auth.flavor->name,
               static_cast<void*>(task.credential));
    return auth.flavor->validate(task, at);
}

int rpcauth_refresh(rpc_call_task& task)
{
    rpc_authenticator& auth = *task.client->auth;
    if (rpc_tracing(rpc_trace::auth))
        printk("RPC: %4d refreshing %s cred %p\n", task.id, auth.flavor->name,
               static_cast<void*>(task.credential));
    task.status = auth.flavor->refresh(task);
    return task.status;
}

// The credential is shared through the cache, so every task holding it sees it as out of date. It
// stays cached and can be refreshed.
void rpcauth_invalidate(rpc_call_task& task)
{
    if (rpc_tracing(rpc_trace::auth))
        printk("RPC: %4d invalidating %s cred %p\n", task.id, task.client->auth->flavor->name,
               static_cast<void*>(task.credential));
    if (task.credential)
        task.credential->flags &= ~rpc_cred_flag::uptodate;
}

// A task without a credential counts as current, as there is nothing to refresh.
bool rpcauth_is_current(rpc_call_task& task)
{
    return !task.credential || (task.credential->flags & rpc_cred_flag::uptodate);
}
