// What the files of the Unix-domain family share: the socket table, the counts and tunables, the
// two global wait queues, and the steps that each file lends the others.
//
// Only tasks change the table, the counts and the queues of Unix socks; the timer that frees a
// released sock touches nothing but that sock. A sock stays on exactly one chain of the table from
// its making until its destruction, and its record lives while `locks` or its send charge is not 0.
#pragma once

#include "lib/error_or.h"
#include "network/scm.h"
#include "network/sock_helpers.h"
#include "network/socket_layer.h"
#include "network/unix_sock.h"

#include <algorithm>

// Chains 0 to 15 hold bound socks, chain 16 the others.
extern sock_hash_chain unix_socket_table[UNIX_HASH_SIZE + 1];
extern int unix_sock_count;
extern u32 unix_autobind_counter;
extern wait_head unix_ack_wait;   // connectors that wait for room in a backlog
extern wait_head unix_dgram_wait; // datagram senders that wait for room in a queue

// net/unix. The delays are in ticks.
extern int unix_destroy_delay;
extern int unix_delete_delay;
extern int unix_max_dgram_qlen;

// Each tunable as it is used: a delay of 0 would run the destroy timer again in the same pass of
// the timer wheel, and a queue of no datagrams would never take one.
inline int unix_retry_delay()
{
    return std::max(unix_destroy_delay, 1);
}

inline u32 unix_dgram_queue_limit()
{
    return std::max(unix_max_dgram_qlen, 1);
}

inline bool is_abstract(const unix_socket_address& name)
{
    return name.path[0] == '\0';
}

// A name that a caller gave, as it counts.
struct unix_name {
    unix_socket_address address;
    char end; // a 0 after a path of the longest length, for the file system's lookup
    int length;
    u32 hash; // of an abstract name
};

// Each credential record that the family stores, as of the calling task.
credentials unix_caller_credentials();

// References from table lookups and peers' `pair` pointers.
void unix_lock(sock& sk);
void unix_unlock(sock& sk);

// Checks a name of `length` bytes and copies it, with the length that counts. A path ends at the
// first 0 within `length`; an abstract name gets its hash. 0 or -EINVAL.
int unix_check_name(const socket_address* address, int length, unix_name& name);

// The folded hash of an abstract name.
u32 unix_hash_name(const unix_socket_address& name, int length);

// The chains of a bound sock.
unsigned unix_chain_of_name(u32 hash, int type);
unsigned unix_chain_of_inode(const inode& node);

// Moves a sock to another chain of the table.
void unix_move_to_chain(sock& sk, unsigned chain);
void unix_remove_from_table(sock& sk);

// Each gives the sock locked, or null.
sock* unix_find_by_name(const unix_socket_address& name, int length, int type, u32 hash);
// Gives the sock locked, or -ECONNREFUSED when no sock is bound there. May sleep.
error_or<sock*> unix_find_peer(const unix_name& name, int type);

// Gives an unbound socket a fresh abstract name. May sleep.
int unix_autobind(socket& owner);

// A new sock on the unbound chain, for `owner` or for none. May sleep.
sock* unix_create_sock(socket* owner, bool stream);

// The end of a sock that has lost its socket, or never had one.
void unix_release_sock(sock& sk);
void unix_destroy_socket(sock& sk);

// Buffers whose freeing may close files, and so release further socks: they are freed one after
// the other by the outermost release, so that a chain of socks held inside one another does not
// nest a release for each. Gives false when a caller further up is at it already.
void unix_defer_free(skbuff& buffer);
bool unix_free_deferred();
bool unix_freeing_deferred();

// The collector and its bookkeeping of passed files.
sock* unix_sock_of_file(open_file& file);
void unix_attach_fds(scm_data& control, skbuff& buffer);
void unix_detach_fds(scm_data& control, skbuff& buffer);
void unix_gc();

// Sending and receiving.
int unix_dgram_sendmsg(socket& owner, msghdr& message, int length, scm_data& control);
int unix_dgram_recvmsg(socket& owner, msghdr& message, int size, unsigned flags, scm_data& control);
int unix_stream_sendmsg(socket& owner, msghdr& message, int length, scm_data& control);
int unix_stream_recvmsg(socket& owner, msghdr& message, int size, unsigned flags,
                        scm_data& control);
void unix_write_space(sock& sk);

// Copies the address of the sock that sent a buffer into a receiver's name buffer.
void unix_copy_sender_name(msghdr& message, const skbuff& buffer);

// The socket operations that are not the data path.
int unix_release(socket& owner, socket* peer);
int unix_bind(socket& owner, const socket_address* address, int length);
int unix_stream_connect(socket& owner, const socket_address* address, int length,
                        unsigned file_flags);
int unix_dgram_connect(socket& owner, const socket_address* address, int length,
                       unsigned file_flags);
int unix_socketpair(socket& first, socket& second);
int unix_accept(socket& listening, socket& new_socket, unsigned file_flags);
int unix_getname(socket& owner, socket_address* address, int* length, bool peer);
unsigned unix_poll(open_file& file, socket& owner, poll_wait_table* table);
int unix_ioctl(socket& owner, unsigned command, unsigned long argument);
int unix_listen(socket& owner, int backlog);
int unix_shutdown(socket& owner, int how);

int unix_proc_read(class proc_read& read);
