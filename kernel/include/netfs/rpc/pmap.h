// The portmapper client: the server's port of a program, asked before a client's first call, and
// the registration of the local services.
#pragma once

#include "abi/inet.h"
#include "lib/types.h"

struct rpc_call_task;
struct rpc_client_handle;

constexpr u32 RPC_PMAP_PROGRAM = 100000;
constexpr u32 RPC_PMAP_VERSION = 2;
constexpr u16 RPC_PMAP_PORT = 111;

extern struct rpc_program_info pmap_program;

rpc_client_handle* pmap_client_new(const char* host_name, const inet_socket_address& address,
                                   int protocol);

// Puts the task to sleep until its client's port is known, or ends it.
void rpc_getport(rpc_call_task& task, rpc_client_handle& client);
void pmap_getport_done(rpc_call_task& task);

int rpc_portmap_register(u32 program, u32 version, int protocol, u16 port, int& result);
