// What the socket calls exchange with a program: families, types, options, message flags and the
// records of a message with its control data.
#pragma once

#include "abi/types.h"

constexpr int AF_UNSPEC = 0;
constexpr int AF_UNIX = 1;
constexpr int AF_INET = 2;
constexpr int AF_PACKET = 17; // the packet family, which this system has not got
constexpr int NPROTO = 32;    // family numbers below this

constexpr int SOCK_DGRAM = 1;
constexpr int SOCK_STREAM = 2;
constexpr int SOCK_RAW = 3;
constexpr int SOCK_RDM = 4;
constexpr int SOCK_SEQPACKET = 5;
constexpr int SOCK_PACKET = 10;

// The number of the socket level, and its options.
constexpr int SOL_SOCKET = 0xffff;

constexpr int SO_DEBUG = 1;
constexpr int SO_REUSEADDR = 4;
constexpr int SO_KEEPALIVE = 8;
constexpr int SO_DONTROUTE = 0x10;
constexpr int SO_BROADCAST = 0x20;
constexpr int SO_LINGER = 0x80;
constexpr int SO_OOBINLINE = 0x100;
constexpr int SO_NO_CHECK = 11;
constexpr int SO_PRIORITY = 12;
constexpr int SO_BSDCOMPAT = 14;
constexpr int SO_PASSCRED = 17;
constexpr int SO_PEERCRED = 18;
constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
constexpr int SO_SNDLOWAT = 0x1003;
constexpr int SO_RCVLOWAT = 0x1004;
constexpr int SO_SNDTIMEO = 0x1005;
constexpr int SO_RCVTIMEO = 0x1006;
constexpr int SO_ERROR = 0x1007;
constexpr int SO_TYPE = 0x1008;

// Message flags.
constexpr unsigned MSG_OOB = 0x01;
constexpr unsigned MSG_PEEK = 0x02;
constexpr unsigned MSG_DONTROUTE = 0x04;
constexpr unsigned MSG_CTRUNC = 0x08; // control data did not fit
constexpr unsigned MSG_TRUNC = 0x20;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr unsigned MSG_WAITALL = 0x100;
constexpr unsigned MSG_NOSIGNAL = 0x4000;
// Out-of-band, FIN, SYN, urgent and reset together: only the kernel's own sends may carry them.
constexpr unsigned MSG_CONTROL_ONLY = 0x1e01;

// Types of control messages at the socket level.
constexpr int SCM_RIGHTS = 1;      // data: descriptors, 32 bits each
constexpr int SCM_CREDENTIALS = 2; // data: a `credentials` record

// How `shutdown` stops a socket.
constexpr int SHUT_RD = 0;
constexpr int SHUT_WR = 1;
constexpr int SHUT_RDWR = 2;

constexpr size_t MAX_SOCKET_ADDRESS = 128; // bytes of any family's address

// The form that every family's address begins with.
struct socket_address {
    u16 family;
    char data[14];
};
static_assert(sizeof(socket_address) == 16);

struct iovec {
    address_t base;
    size_t len;
};
static_assert(sizeof(iovec) == 8);

constexpr unsigned MAX_IOVEC_COUNT = 1024;

// Also the kernel's own callers build one; then the addresses are the kernel's.
struct msghdr {
    address_t name; // an address of the family, or 0
    u32 name_len;
    address_t iov; // of `iovec`s
    u32 iov_count;
    address_t control; // of `cmsghdr`s
    u32 control_len;
    u32 flags;
};
static_assert(sizeof(msghdr) == 28);

// The data follows at once. The next header starts at `cmsg_len` rounded up to 4 bytes.
struct cmsghdr {
    u32 cmsg_len; // with the header, unpadded
    s32 cmsg_level;
    s32 cmsg_type;
};
static_assert(sizeof(cmsghdr) == 12);

constexpr u32 cmsg_align(u32 length)
{
    return (length + 3) & ~3U;
}

// Of the sender with SCM_CREDENTIALS; of the peer with SO_PEERCRED.
struct credentials {
    pid_t pid;
    uid_t uid;
    gid_t gid;
};
static_assert(sizeof(credentials) == 12);

struct linger_value {
    s32 on;
    s32 seconds;
};
static_assert(sizeof(linger_value) == 8);

// The calls of the multiplexer `socketcall`, which it numbers from 1.
namespace socket_call {
constexpr int socket = 1;
constexpr int bind = 2;
constexpr int connect = 3;
constexpr int listen = 4;
constexpr int accept = 5;
constexpr int getsockname = 6;
constexpr int getpeername = 7;
constexpr int socketpair = 8;
constexpr int send = 9;
constexpr int recv = 10;
constexpr int sendto = 11;
constexpr int recvfrom = 12;
constexpr int shutdown = 13;
constexpr int setsockopt = 14;
constexpr int getsockopt = 15;
constexpr int sendmsg = 16;
constexpr int recvmsg = 17;
} // namespace socket_call
