// The switches of the RPC layer's traces, and the statistics files of its programs.
#pragma once

#include "lib/types.h"

extern u32 rpc_debug;
extern u32 nfs_debug;
extern u32 nfsd_debug;
extern u32 nlm_debug;

// Bits of `rpc_debug`: what each traces.
namespace rpc_trace {
constexpr u32 transport = 0x0001;
constexpr u32 call = 0x0002;
constexpr u32 auth = 0x0010;
constexpr u32 portmap = 0x0020;
constexpr u32 scheduler = 0x0040;
constexpr u32 server_sockets = 0x0100;
constexpr u32 server_dispatch = 0x0200;
constexpr u32 stats = 0x0400;
} // namespace rpc_trace

inline bool rpc_tracing(u32 bits)
{
    return rpc_debug & bits;
}

struct proc_node;
struct rpc_call_stats;

void rpc_proc_init();
void rpc_proc_remove_dir();
proc_node* rpc_proc_register(rpc_call_stats& stats);
void rpc_proc_unregister(const char* name);
void rpc_register_sysctl();
void rpc_sysctl_remove();
