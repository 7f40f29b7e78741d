// The record of a transport protocol of the AF_INET family: the socks it holds, the operations
// that the family calls, and its counters. There are three, TCP, UDP and raw, and every AF_INET
// sock points at one.
//
// The sock list and the counters change with bottom halves held off, since the network bottom
// half reads the protocol's tables. An empty slot means that the protocol does not do that.
#pragma once

#include "abi/socket.h"
#include "lib/user_ptr.h"
#include "network/sock.h"

struct open_file;
struct poll_wait_table;
struct socket;

constexpr u16 TRANSPORT_HEADER_RESERVE = 128; // bytes before the data of every buffer sent
constexpr size_t TRANSPORT_NAME_LENGTH = 32;

struct transport_protocol_ops {
    sock_protocol_list socks; // bound or listening
    void (*close)(sock& sk, long timeout);
    int (*connect)(sock& sk, const socket_address* address, int length);
    sock* (*accept)(sock& listener, unsigned flags); // null with the listener's `err` set
    int (*retransmit)(sock& sk, int all);
    void (*write_wakeup)(sock& sk);
    void (*read_wakeup)(sock& sk);
    unsigned (*poll)(open_file& file, socket& owner, poll_wait_table* table);
    int (*ioctl)(sock& sk, unsigned command, unsigned long argument);
    int (*init)(sock& sk);
    void (*destroy)(sock& sk);
    void (*shutdown)(sock& sk, int how); // `sock_shutdown` bits
    int (*setsockopt)(sock& sk, int level, int name, user_ptr<const void> value, int length);
    int (*getsockopt)(sock& sk, int level, int name, user_ptr<void> value, user_ptr<int> length);
    int (*sendmsg)(sock& sk, msghdr& message, int length);
    int (*recvmsg)(sock& sk, msghdr& message, int length, bool dont_wait, unsigned flags,
                   int* address_length);
    int (*bind)(sock& sk, const socket_address* address, int length);
    int (*backlog_receive)(sock& sk, skbuff& buffer);
    void (*hash)(sock& sk);
    void (*unhash)(sock& sk);
    void (*rehash)(sock& sk);
    u16 (*pick_port)();                       // host order; 0 when none is free
    int (*port_conflict)(sock& sk, u16 port); // non-zero if the port may not be taken
    u16 header_reserve = TRANSPORT_HEADER_RESERVE;
    u32 retransmits = 0;
    char name[TRANSPORT_NAME_LENGTH] = {}; // zero padded
    s32 inuse = 0;                         // socks on the list
    s32 highest = 0;                       // that `inuse` has reached
};

extern transport_protocol_ops tcp_transport;
extern transport_protocol_ops udp_transport;
extern transport_protocol_ops raw_transport;
