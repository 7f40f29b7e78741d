// Opening, controlling, locking and moving about in files.
#pragma once

#include "abi/types.h"

constexpr unsigned OPEN_MAX = 1024; // descriptors in one table
constexpr unsigned PATH_MAX = 4096; // with the terminator
constexpr unsigned PIPE_BUF = 4096; // the longest write that a pipe never splits

constexpr u32 O_RDONLY = 0;
constexpr u32 O_WRONLY = 1;
constexpr u32 O_RDWR = 2;
constexpr u32 O_ACCMODE = 3;
constexpr u32 O_APPEND = 0x8;
constexpr u32 O_SYNC = 0x10;
constexpr u32 O_NONBLOCK = 0x80;
constexpr u32 O_CREAT = 0x100;
constexpr u32 O_TRUNC = 0x200;
constexpr u32 O_EXCL = 0x400;
constexpr u32 O_NOCTTY = 0x800;
constexpr u32 O_ASYNC = 0x1000;
constexpr u32 O_DIRECTORY = 0x10000;
constexpr u32 O_NOFOLLOW = 0x20000;

// Questions for `access`.
constexpr unsigned F_OK = 0;
constexpr unsigned X_OK = 1;
constexpr unsigned W_OK = 2;
constexpr unsigned R_OK = 4;

constexpr unsigned SEEK_SET = 0;
constexpr unsigned SEEK_CUR = 1;
constexpr unsigned SEEK_END = 2;

// Commands of `fcntl`.
constexpr unsigned F_DUPFD = 0;
constexpr unsigned F_GETFD = 1;
constexpr unsigned F_SETFD = 2;
constexpr unsigned F_GETFL = 3;
constexpr unsigned F_SETFL = 4;
constexpr unsigned F_SETLK = 6;
constexpr unsigned F_SETLKW = 7;
constexpr unsigned F_SETSIG = 10;
constexpr unsigned F_GETSIG = 11;
constexpr unsigned F_GETLK = 14;
constexpr unsigned F_GETOWN = 23;
constexpr unsigned F_SETOWN = 24;

constexpr unsigned FD_CLOEXEC = 1;

// Requests of `ioctl` that are not a driver's own.
constexpr unsigned FIOCLEX = 0x6601;
constexpr unsigned FIONCLEX = 0x6602;
constexpr unsigned FIOASYNC = 0x667d;
constexpr unsigned FIONBIO = 0x667e;
constexpr unsigned FIONREAD = 0x467f;
constexpr unsigned FIBMAP = 0x20000001;
constexpr unsigned FIGETBSZ = 0x20000002;

constexpr u16 F_RDLCK = 0;
constexpr u16 F_WRLCK = 1;
constexpr u16 F_UNLCK = 2;

struct lock_record {
    u16 type;
    u16 whence;
    s32 start;
    s32 length; // 0 reaches to the end of the file, however it grows
    s32 system_id;
    pid_t pid;
    u32 reserved[4];
};
static_assert(sizeof(lock_record) == 36);

// Commands of `flock`.
constexpr unsigned LOCK_SH = 1;
constexpr unsigned LOCK_EX = 2;
constexpr unsigned LOCK_NB = 4;
constexpr unsigned LOCK_UN = 8;

constexpr unsigned IOV_MAX = 1024;

struct io_vector {
    address_t base;
    u32 length;
};
static_assert(sizeof(io_vector) == 8);
