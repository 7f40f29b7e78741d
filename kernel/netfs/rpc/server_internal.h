// What the server's socket files share: queueing a socket for a thread, ending a receive, and
// sending and receiving through the kernel socket.
#pragma once

#include "netfs/rpc/svc.h"

struct iovec;

// Bottom halves are held off by the caller.
void svc_sock_enqueue(svc_socket& socket);
// Lowers the pending-data count by `handled`, frees the socket for the next receive, and queues it
// again when work is left.
void svc_receive_done(svc_socket& socket, s32 handled);

int svc_socket_send(svc_request& request, const iovec* vectors, u32 count);
int svc_socket_receive(svc_request& request, iovec* vectors, u32 count, u32 length);
int svc_socket_available(svc_socket& socket);

void svc_udp_setup(svc_socket& socket);
void svc_tcp_setup(svc_socket& socket);
