// What the transport's files share.
#pragma once

#include "netfs/rpc/xprt.h"

// The task of the pending request with this XID, or null. Bottom halves are held off, or this is
// a bottom half.
rpc_request_slot* xprt_lookup_rqst(rpc_transport& transport, u32 xid);

// Grows or shrinks the congestion window after a reply of `result` bytes or a time-out.
void xprt_update_window(rpc_transport& transport, int result);

// Wakes the tasks that wait for a reply or to send, with -ENOTCONN.
void xprt_mark_disconnected(rpc_transport& transport);

// The sock's callbacks.
void udp_data_ready(sock& sk, int bytes);
void tcp_data_ready(sock& sk, int bytes);
void tcp_state_change(sock& sk);
void tcp_space_ready(sock& sk);

// Starts reading a new connection at a record boundary.
void xprt_reset_stream_input(rpc_transport& transport);

// Sets the callbacks of the transport's kind on a sock that is to carry it.
void xprt_bind_sock(rpc_transport& transport, sock& sk);

// Gives the sock its own callbacks back. Bottom halves are held off.
void xprt_unbind_sock(rpc_transport& transport, sock& sk);
