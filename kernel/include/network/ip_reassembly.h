// Reassembly of IPv4 datagrams that arrive in fragments. Called in the network bottom half; the
// expiry timers run in the timer bottom half.
#pragma once

#include "lib/types.h"

struct skbuff;

// Bytes that the waiting fragments may hold before the oldest are dropped, down to the low mark;
// and the ticks that an incomplete datagram waits for its next fragment.
extern int sysctl_ipfrag_high_thresh;
extern int sysctl_ipfrag_low_thresh;
extern int sysctl_ipfrag_time;

// Takes a fragment. Returns the whole datagram once it is complete, the buffer itself if it was
// no fragment, or null when the fragment was kept or dropped; the caller has no other claim.
skbuff* ip_reassemble(skbuff& buffer);

// Drops the oldest incomplete datagrams until the fragments hold no more than the low mark.
void ip_evictor();
