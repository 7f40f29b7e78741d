// The lock manager's client: a POSIX lock on a remote file carried to the server's lock manager,
// and the calls that carry it.
//
// Everything here runs in the locking task and may sleep, except the callbacks, which run in
// `rpciod`, and `nlmclnt_match_grant`, which runs in the lock daemon.
#pragma once

#include "netfs/lockd/host.h"
#include "netfs/lockd/xdr.h"
#include "netfs/rpc/sched.h"
#include "vfs/file_lock.h"

// Room for the owner "PID@NODE" with the longest pid and node name.
constexpr u32 NLM_OWNER_ROOM = 76;

// Bits of `nlm_call::flags`.
namespace nlm_call_flag {
constexpr u32 async = 0x2;      // from `nlmclnt_alloc_call`; freed by its callback
constexpr u32 unanswered = 0x4; // the last synchronous call went out and got no answer
} // namespace nlm_call_flag

// How long a call that the server refused for its grace period waits before it goes again.
constexpr u32 NLM_GRACE_RETRY_TICKS = 1500;

struct nlm_call {
    u32 flags = 0;
    nlm_peer_host* host = nullptr;
    nlm_args args;
    nlm_res res;
    char owner[NLM_OWNER_ROOM] = {};
};

// What the lock client keeps in a granted lock's `manager_data`.
namespace nlm_lock_data {
constexpr unsigned generation = 0; // of its host when it was granted
constexpr unsigned flags = 1;
constexpr u32 granted = 0x1; // in `flags`: the server holds it
} // namespace nlm_lock_data

// Commands of the lock requests.
namespace nlm_command {
constexpr int get_lock = 14;
constexpr int set_lock = 6;
constexpr int set_lock_wait = 7;
} // namespace nlm_command

// A file lock's type, owner's pid and range as the wire carries them, and back.
inline nlm_range nlm_range_of(const lock_terms& lock)
{
    return {.type = lock.type, .pid = lock.pid, .start = lock.start, .end = lock.end};
}

inline void nlm_take_range(lock_terms& lock, const nlm_range& range)
{
    lock.type = range.type;
    lock.pid = range.pid;
    lock.start = range.start;
    lock.end = range.end;
}

struct inode;

// A POSIX lock request on an NFS file, sent to the lock manager of the file's server: F_GETLK,
// F_SETLK or F_SETLKW. 0 or a negative error; a tested lock comes back in `lock`.
int nlmclnt_proc(inode& node, int command, file_lock& lock);

// A request on a file at `host`, whose handle is `handle`: TEST, LOCK, UNLOCK, waiting for the
// server's grant. 0 or a negative error; a tested lock comes back in `lock`.
int nlmclnt_request(nlm_peer_host& host, const nlm_file_handle& handle, int command,
                    file_lock& lock);

// Fills what every request carries: a fresh cookie, our monitor state, the file and its owner,
// "PID@NODE" of `owner_pid`.
void nlmclnt_setlockargs(nlm_call& call, nlm_peer_host& host, const nlm_file_handle& handle,
                         const lock_terms& lock, pid_t owner_pid);

// Sends UNLOCK for a lock that the server holds for us but nobody here does any more; it is sent
// again until the server answers it.
void nlmclnt_give_back(nlm_peer_host& host, const nlm_file_handle& handle, const lock_terms& lock);

int nlmclnt_call_sync(nlm_call& call, u32 procedure);
int nlm_call_async(nlm_call& call, u32 procedure, rpc_action callback);
nlm_call* nlmclnt_alloc_call();
void nlmclnt_free_call(nlm_call& call);
// The end of an allocated call's callback: its task, its reference to the host and its record go.
void nlm_end_async_call(rpc_call_task& task, nlm_call& call);

// The server's GRANTED for `lock`: granted when a waiter took it, else denied.
be32 nlmclnt_match_grant(const nlm_lock& lock);

int nlm_status_to_errno(be32 status);

// A procedure's name for the traces: the client table's, or "unknown" past its end.
const char* nlm_procedure_name(u32 procedure);

// The status monitor says that `host` restarted with `state`: its granted locks are sent again by
// a thread of their own.
void nlmclnt_host_rebooted(nlm_peer_host& host, u32 state);

// Whether a server holds granted locks of ours: the host collection keeps it then, since an
// unlock must still reach it.
bool nlmclnt_holds_locks(const nlm_peer_host& host);

// The server that a lock on an NFS file is held at, and the handle of its file.
bool nlmclnt_lock_at(const file_lock& lock, const nlm_peer_host& host);
nlm_file_handle nlmclnt_file_handle(const file_lock& lock);

// Ends the grant waits of tasks that wait on `host`: they send LOCK again.
void nlmclnt_end_grant_waits(const nlm_peer_host& host);
