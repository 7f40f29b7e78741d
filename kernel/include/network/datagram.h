// The receive path that every family shares: waiting for, peeking at and taking the next buffer of
// a sock, copying it out, and the poll answer of a datagram socket. For tasks only, but for the
// poll answer, which does not sleep.
#pragma once

#include "network/skbuff.h"
#include "network/sock.h"
#include "network/socket.h"

// The next buffer, or null with the error; null with 0 is the end of the data. With MSG_PEEK the
// buffer stays queued and holds one more user, which `skb_free_datagram` drops.
skbuff* skb_recv_datagram(sock& sk, unsigned flags, bool dont_wait, int& error);
void skb_free_datagram(sock& sk, skbuff& buffer);

// Copy `size` bytes from `offset` bytes after the transport header. 0 or -EFAULT.
int skb_copy_datagram(const skbuff& buffer, u32 offset, user_ptr<void> to, u32 size);
int skb_copy_datagram_iovec(const skbuff& buffer, u32 offset, iovec* vector, u32 size);

unsigned datagram_poll(open_file& file, socket& sock, poll_wait_table* table);
