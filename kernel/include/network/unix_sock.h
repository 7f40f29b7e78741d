// The Unix-domain family's part of a sock, its addresses, and what it keeps in each buffer.
//
// Tasks alone touch these. The area is the family's from `unix_create_sock` until the sock is
// freed; `locks` counts lookups and peers that still point here and changes with interrupts
// masked. An address is shared by a listener and every sock accepted from it.
#pragma once

#include "abi/unix.h"
#include "core/semaphore.h"
#include "network/scm.h"
#include "network/sock.h"
#include "vfs/forward.h"

// Counted, and allocated with `kmalloc`. The first `len` bytes of `name` count.
struct unix_addr {
    s32 refcnt;
    s32 len;  // of `name`, with the family
    u32 hash; // folded, of an abstract name; UNIX_HASH_SIZE for a path
    unix_socket_address name;
};

constexpr unsigned UNIX_HASH_SIZE = 16;                 // chains of bound socks
constexpr unsigned UNIX_UNBOUND_CHAIN = UNIX_HASH_SIZE; // the chain of the others

struct unix_sock_area {
    s32 family = AF_UNIX;
    unix_addr* address = nullptr;
    struct dentry* dentry = nullptr; // of the bound file, holding a reference
    counting_sem readsem;            // one stream reader at a time
    s32 chain = 0;                   // of the socket table that the sock is on
    u32 mark = 0;                    // of the collector
    s32 inflight = 0;                // passes of this socket's file in messages
    s32 locks = 0;
};

inline unix_sock_area& unix_area(sock& sk)
{
    return sk.family_area.as<unix_sock_area>();
}

// Bits of `unix_skb_control::attributes`, beside the sender's message flags.
constexpr u32 UNIX_CONNECTION_REQUEST = 0x400;

// In the control area of each buffer.
struct unix_skb_control {
    credentials creds;
    scm_fd_list* fds; // or null
    u32 attributes;
};

inline unix_skb_control& unix_control(skbuff& buffer)
{
    return buffer.control<unix_skb_control>();
}
