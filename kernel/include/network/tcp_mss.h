// What the IP level asks of TCP when a connection's IP options change.
#pragma once

#include "lib/types.h"

struct sock;

// Sets the sock's MSS from a path MTU, less the headers and IP options that each segment carries.
u32 tcp_mss_from_pmtu(sock& sk, u32 pmtu);
