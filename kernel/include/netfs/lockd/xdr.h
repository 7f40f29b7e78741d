// The records of the lock-manager and status-monitor protocols as both sides hold them, and their
// XDR encoding. Records are in host order except the status words, which stay as the wire has them.
//
// Nothing here sleeps. The server's routines take the received words up to `end` and refuse data
// that ends before the arguments do.
#pragma once

#include "netfs/rpc/xdr.h"

struct rpc_program_info;

constexpr u32 NLM_PROGRAM = 100021;
constexpr u32 NLM_VERSION1 = 1;
constexpr u32 NLM_VERSION3 = 3;
constexpr u32 NSM_PROGRAM = 100024;
constexpr u32 NSM_VERSION = 1;

constexpr u32 NLM_MAX_COOKIE = 8;
constexpr u32 NLM_FILE_HANDLE_SIZE = 32;
constexpr u32 NLM_MAX_STRING = 1024;
constexpr u32 NLM_VERSION3_PROCEDURES = 24;
constexpr u32 NLM_VERSION1_PROCEDURES = 16;

namespace nlm_procedure {
constexpr u32 null = 0;
constexpr u32 test = 1;
constexpr u32 lock = 2;
constexpr u32 cancel = 3;
constexpr u32 unlock = 4;
constexpr u32 granted = 5;
constexpr u32 test_msg = 6;
constexpr u32 lock_msg = 7;
constexpr u32 cancel_msg = 8;
constexpr u32 unlock_msg = 9;
constexpr u32 granted_msg = 10;
constexpr u32 test_res = 11;
constexpr u32 lock_res = 12;
constexpr u32 cancel_res = 13;
constexpr u32 unlock_res = 14;
constexpr u32 granted_res = 15;
constexpr u32 share = 20;
constexpr u32 unshare = 21;
constexpr u32 nm_lock = 22;
constexpr u32 free_all = 23;
constexpr u32 reboot_notice = 24; // the status monitor's call back to us
} // namespace nlm_procedure

namespace nsm_procedure {
constexpr u32 null = 0;
constexpr u32 stat = 1;
constexpr u32 monitor = 2;
constexpr u32 unmonitor = 3;
constexpr u32 unmonitor_all = 4;
constexpr u32 simulate_crash = 5;
constexpr u32 notify = 6;
} // namespace nsm_procedure

// The five lock statuses, set once by `nlm_xdr_constants_init`.
extern be32 nlm_granted;
extern be32 nlm_lck_denied;
extern be32 nlm_lck_denied_nolocks;
extern be32 nlm_lck_blocked;
extern be32 nlm_lck_denied_grace_period;

void nlm_xdr_constants_init();

struct nlm_cookie {
    u8 data[NLM_MAX_COOKIE] = {};
    u32 length = 0;
};

struct nlm_file_handle {
    u8 data[NLM_FILE_HANDLE_SIZE] = {};
};
static_assert(sizeof(nlm_file_handle) == NLM_FILE_HANDLE_SIZE);

// The terms of a file lock that the wire carries; the lock client and server make a `file_lock`
// of them. The types and the end of a range that reaches the end of the file are the file
// locks' own values.
namespace nlm_type {
constexpr u8 read = 0;
constexpr u8 write = 1;
constexpr u8 unlock = 2;
} // namespace nlm_type
constexpr s32 NLM_TO_END = 0x7fffffff;

struct nlm_range {
    u8 type = nlm_type::read;
    s32 pid = 0;
    s32 start = 0;
    s32 end = NLM_TO_END; // the last byte
};

struct nlm_lock {
    char* caller = nullptr; // terminated
    u32 caller_length = 0;
    nlm_file_handle handle;
    xdr_netobj owner;
    s32 svid = 0;
    nlm_range lock; // its pid is the svid
};

struct nlm_args {
    nlm_cookie cookie;
    nlm_lock lock;
    u32 block = 0;
    u32 exclusive = 0;
    u32 reclaim = 0;
    u32 state = 0;   // the caller's status-monitor state
    u32 monitor = 0; // monitor the caller: LOCK sets it, NM_LOCK clears it
    u32 share_access = 0;
    u32 share_mode = 0; // the access it denies others
};

struct nlm_res {
    nlm_cookie cookie;
    be32 status;
    u32 sequence = 0; // of a share result
    nlm_lock lock;    // the holder, of a denied TEST
};

// FREE_ALL's arguments, and those of the status monitor's reboot notice.
struct nlm_reboot {
    char* name = nullptr;
    u32 length = 0;
    u32 state = 0;
    be32 address; // as SM_MON gave it, in network order
};

// What SM_MON and SM_UNMON send, and what they get back.
struct nsm_args {
    be32 address;          // of the monitored host
    const char* node_name; // ours
    u32 program = NLM_PROGRAM;
    u32 version = NLM_VERSION1;
    u32 procedure = nlm_procedure::reboot_notice;
};

struct nsm_res {
    u32 status = 0;
    u32 state = 0;
};

extern rpc_program_info nlm_program;
extern rpc_program_info nsm_program;

// The monitored name of a host: its address as four decimal bytes.
constexpr u32 NLM_HOST_NAME_SIZE = 20;
void nlm_address_name(be32 address, char (&name)[NLM_HOST_NAME_SIZE]);

// The client's side, on the words of a call or a reply: each encoder returns the word after what
// it wrote; each decoder the word after what it read, or null.
be32* nlmclnt_encode_testargs(be32* at, const nlm_args& arguments);
be32* nlmclnt_encode_lockargs(be32* at, const nlm_args& arguments);
be32* nlmclnt_encode_cancargs(be32* at, const nlm_args& arguments);
be32* nlmclnt_encode_unlockargs(be32* at, const nlm_args& arguments);
be32* nlmclnt_encode_res(be32* at, const nlm_res& result);
be32* nlmclnt_encode_testres(be32* at, const nlm_res& result);
be32* nlmclnt_decode_res(be32* at, const be32* end, nlm_res& result);
be32* nlmclnt_decode_testres(be32* at, const be32* end, nlm_res& result);

// SM_MON's arguments carry 16 bytes of private data after those SM_UNMON has.
be32* nsm_encode_monitor(be32* at, const nsm_args& arguments, bool with_private_data);
be32* nsm_decode_stat_res(be32* at, const be32* end, nsm_res& result);
be32* nsm_decode_stat(be32* at, const be32* end, nsm_res& result);

// The server's side: each returns the word after the arguments, or null when they are refused.
// The decoded lock has no owner yet; the caller gives it the serving task's.
be32* nlmsvc_decode_testargs(be32* at, const be32* end, nlm_args& arguments);
be32* nlmsvc_decode_lockargs(be32* at, const be32* end, nlm_args& arguments);
be32* nlmsvc_decode_cancargs(be32* at, const be32* end, nlm_args& arguments);
be32* nlmsvc_decode_unlockargs(be32* at, const be32* end, nlm_args& arguments);
be32* nlmsvc_decode_shareargs(be32* at, const be32* end, nlm_args& arguments);
be32* nlmsvc_decode_notify(be32* at, const be32* end, nlm_reboot& arguments);
be32* nlmsvc_decode_reboot(be32* at, const be32* end, nlm_reboot& arguments);
// The _RES calls that a peer sends us.
be32* nlmsvc_decode_res(be32* at, const be32* end, nlm_res& result);

// Each returns the word after the reply, or null when it does not fit before `end`.
be32* nlmsvc_encode_res(be32* at, const be32* end, const nlm_res& result);
be32* nlmsvc_encode_testres(be32* at, const be32* end, const nlm_res& result);
be32* nlmsvc_encode_shareres(be32* at, const be32* end, const nlm_res& result);
