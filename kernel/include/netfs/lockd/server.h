// The lock manager's server side: locks, blocked requests and share reservations that clients hold
// on files of an exported-file service, and the table of those files.
//
// Everything runs in the lock daemon and may sleep, except the GRANTED_MSG completion, which runs
// in `rpciod`, and the VFS's notification of a blocked lock, which runs in the task that removed
// the conflict. Each file's locks and blocks change under its semaphore, the table under its own.
#pragma once

#include "abi/inet.h"
#include "core/semaphore.h"
#include "lib/list.h"
#include "netfs/lockd/lockd.h"

struct open_file;
struct svc_request;
struct svc_service;

// What an exported-file service lends the lock manager. Null unless such a service has set it.
struct nlmsvc_binding {
    void (*lock_exports)();
    void (*unlock_exports)();
    // The service's handle of the client at `address`, or null for a stranger.
    void* (*find_client)(const inet_socket_address& address);
    // An NFS status, 0 when `file` was opened.
    u32 (*open)(svc_request& request, const nlm_file_handle& handle, open_file*& file);
    void (*close)(open_file& file);
};

extern nlmsvc_binding* nlmsvc_ops;

struct nlm_file_entry;

// A DOS share reservation of one owner at one host; the owner's bytes follow the record.
struct nlm_share_entry {
    list_link link = {};
    nlm_peer_host* host = nullptr;
    nlm_file_entry* file = nullptr;
    u32 owner_length = 0;
    u8* owner = nullptr;
    u32 access = 0;
    u32 deny = 0;
};

// The retry time of a block that waits for the VFS's notification.
constexpr u32 NLM_NEVER = ~0U;

// A LOCK that has to wait: queued until its conflict goes, then granted and offered to the client
// by GRANTED_MSG until the client takes it or gives it up.
struct nlm_blocked_lock {
    list_link retry_link = {}; // in the retry list, by retry time
    list_link file_link = {};
    nlm_call call; // the lock and the request's cookie, and the GRANTED_MSG sent from them
    svc_service* service = nullptr;
    ref<nlm_peer_host> host; // the client, by its address
    u32 when = NLM_NEVER;    // ticks
    bool queued = false;
    bool granted = false;
    bool granting = false; // GRANTED_MSG on its way
    bool done = false;
    nlm_file_entry* file = nullptr;
    file_lock lock; // the request as the VFS sees it, blocked on its conflict
};

// An exported file that carries locks, blocks or shares, or is in use by a request.
struct nlm_file_entry {
    chain_link link = {};
    nlm_file_handle handle;
    open_file* file = nullptr;
    list<nlm_share_entry, &nlm_share_entry::link> shares;
    list<nlm_blocked_lock, &nlm_blocked_lock::file_link> blocks;
    u32 locks = 0; // lock-manager locks the last inspection found
    u32 count = 0;
    counting_sem sem;
};

// A server-side peer, found by the service's client handle of the request's sender.
nlm_peer_host* nlmsvc_lookup_host(svc_request& request);

be32 nlm_file_lookup(svc_request& request, nlm_file_entry*& file, const nlm_file_handle& handle);
void nlm_release_file(nlm_file_entry& file);

// Each gives an NLM status. `lock` is the VFS's form of the request, owned by its host.
be32 nlmsvc_lock(svc_request& request, nlm_file_entry& file, file_lock& lock, bool block,
                 const nlm_cookie& cookie, const nlm_lock& wire);
be32 nlmsvc_testlock(nlm_file_entry& file, const file_lock& lock, nlm_lock& conflict);
be32 nlmsvc_unlock(nlm_file_entry& file, const file_lock& lock);
be32 nlmsvc_cancel(nlm_file_entry& file, const file_lock& lock);

be32 nlmsvc_share_file(nlm_peer_host& host, nlm_file_entry& file, const nlm_args& arguments);
be32 nlmsvc_unshare_file(nlm_peer_host& host, nlm_file_entry& file, const nlm_args& arguments);

// Grants what has come due; gives the ticks until the next due block, 0x7fffffff for none.
long nlmsvc_retry_blocked();
void nlmsvc_notify_blocked(file_lock& lock);

// For the host collection: marks every host that still holds something.
void nlmsvc_mark_resources();
void nlmsvc_free_host_resources(nlm_peer_host& host);
void nlmsvc_invalidate_client(void* client);
