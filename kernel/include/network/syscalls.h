// The socket system calls, by their own numbers and through the multiplexer.
#pragma once

#include "abi/socket.h"
#include "lib/user_ptr.h"

// Declares the calls by which a task makes, connects, uses and configures sockets. Apart from the
// calls that create sockets and the multiplexer, each finds its socket by descriptor, and memory
// of the caller is passed as `user_ptr`.
long sys_socket(int family, int type, int protocol);
long sys_bind(unsigned descriptor, user_ptr<const void> address, int length);
long sys_connect(unsigned descriptor, user_ptr<const void> address, int length);
long sys_listen(unsigned descriptor, int backlog);
// `length` is read as well as written: room for the address on entry, its full length on return,
// which may exceed what was copied.
long sys_accept(unsigned descriptor, user_ptr<void> address, user_ptr<int> length);
long sys_getsockname(unsigned descriptor, user_ptr<void> address, user_ptr<int> length);
long sys_getpeername(unsigned descriptor, user_ptr<void> address, user_ptr<int> length);
long sys_socketpair(int family, int type, int protocol, user_ptr<int> pair);
long sys_send(unsigned descriptor, user_ptr<const void> buffer, size_t length, unsigned flags);
long sys_recv(unsigned descriptor, user_ptr<void> buffer, size_t length, unsigned flags);
long sys_sendto(unsigned descriptor, user_ptr<const void> buffer, size_t length, unsigned flags,
                user_ptr<const void> address, int address_length);
long sys_recvfrom(unsigned descriptor, user_ptr<void> buffer, size_t length, unsigned flags,
                  user_ptr<void> address, user_ptr<int> address_length);
// `how` counts from 0, so it is one less than the `sock_shutdown` bits: 2, both directions,
// corresponds to 3.
long sys_shutdown(unsigned descriptor, int how);
long sys_setsockopt(unsigned descriptor, int level, int name, user_ptr<const void> value,
                    int length);
long sys_getsockopt(unsigned descriptor, int level, int name, user_ptr<void> value,
                    user_ptr<int> length);
long sys_sendmsg(unsigned descriptor, user_ptr<const msghdr> message, unsigned flags);
long sys_recvmsg(unsigned descriptor, user_ptr<msghdr> message, unsigned flags);

// `arguments` is an array of 32-bit words, one per parameter: the six of `sys_sendto` take 24
// bytes.
long sys_socketcall(int call, user_ptr<const u32> arguments);
