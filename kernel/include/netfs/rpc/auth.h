// RPC credentials: who a call is made for, in the flavour of its client's authenticator, which
// keeps them in a small cache by uid. Two flavours exist, AUTH_NULL and AUTH_UNIX.
//
// The cache is used from tasks (callers and `rpciod`) only, without locks.
#pragma once

#include "lib/byte_order.h"

struct rpc_call_task;
struct rpc_client_handle;

constexpr u32 RPC_AUTH_NULL = 0;
constexpr u32 RPC_AUTH_UNIX = 1;
constexpr u32 RPC_AUTH_SHORT = 2;
constexpr unsigned RPC_FLAVOR_COUNT = 8;
constexpr unsigned RPC_CREDENTIAL_CHAINS = 8;

// Bits of `rpc_credential::flags`.
namespace rpc_cred_flag {
constexpr u16 uptodate = 0x02;
constexpr u16 dead = 0x04; // leaves the cache at release, freed with its last reference
} // namespace rpc_cred_flag

struct rpc_credential {
    rpc_credential* next = nullptr; // on its chain
    u32 expires = 0;                // ticks
    u16 count = 0;
    u16 flags = 0;
    u32 uid = 0;
};
static_assert(sizeof(rpc_credential) == 16);

struct rpc_auth_flavor;

struct rpc_authenticator {
    rpc_credential* chains[RPC_CREDENTIAL_CHAINS] = {};
    u32 expiry = 0;           // ticks that an unused credential stays cached
    u32 next_collection = 0;  // ticks
    u32 credential_slack = 0; // words a credential may take
    u32 reply_slack = 0;      // words a reply's verifier may take
    u32 reserved = 0;
    const rpc_auth_flavor* flavor = nullptr;
};
static_assert(sizeof(rpc_authenticator) == 56);

struct rpc_auth_flavor {
    u32 number;
    const char* name;
    rpc_authenticator* (*create)(rpc_client_handle& client);
    void (*destroy)(rpc_authenticator& auth);
    rpc_credential* (*create_credential)(rpc_call_task& task);
    void (*destroy_credential)(rpc_credential& credential);
    bool (*match)(rpc_call_task& task, rpc_credential& credential);
    be32* (*marshal)(rpc_call_task& task, be32* at, bool real_ids);
    int (*refresh)(rpc_call_task& task);
    be32* (*validate)(rpc_call_task& task, be32* at); // null for a bad verifier
};

extern const rpc_auth_flavor auth_null_flavor;
extern const rpc_auth_flavor auth_unix_flavor;

int rpcauth_register(const rpc_auth_flavor& flavor);
int rpcauth_unregister(const rpc_auth_flavor& flavor);
rpc_authenticator* rpcauth_new(u32 flavor, rpc_client_handle& client);
void rpcauth_free_authenticator(rpc_authenticator& auth);
// For the flavours: an authenticator with an empty cache, or null without memory; and its end,
// with every credential it still caches.
rpc_authenticator* rpcauth_create_authenticator(const rpc_auth_flavor& flavor, u32 expiry,
                                                u32 credential_slack, u32 reply_slack);
void rpcauth_destroy_authenticator(rpc_authenticator& auth);
void rpcauth_init_credcache(rpc_authenticator& auth);
void rpcauth_free_credcache(rpc_authenticator& auth);
void rpcauth_gc_credcache(rpc_authenticator& auth);
void rpcauth_insert_credcache(rpc_authenticator& auth, rpc_credential& credential);
rpc_credential* rpcauth_lookupcred(rpc_call_task& task);
bool rpcauth_matchcred(rpc_call_task& task, rpc_credential& credential);
void rpcauth_hold(rpc_call_task& task);
void rpcauth_releasecred(rpc_call_task& task);
be32* rpcauth_marshal(rpc_call_task& task, be32* at);
be32* rpcauth_validate(rpc_call_task& task, be32* at);
int rpcauth_refresh(rpc_call_task& task);
void rpcauth_invalidate(rpc_call_task& task);
bool rpcauth_is_current(rpc_call_task& task);

// A fixed AUTH_UNIX credential for the ids, made the task's own. Null without memory.
rpc_credential* authunix_fake_cred(rpc_call_task& task, u32 uid, u32 gid);
