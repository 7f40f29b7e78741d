// The record of one lock on a file, or of one request that waits for a lock.
#pragma once

#include "abi/fcntl.h"
#include "core/wait.h"
#include "vfs/forward.h"

// Bits of `lock_terms::flags`.
namespace lock_flag {
constexpr u8 posix = 0x1;     // a byte range, owned by a process
constexpr u8 flock = 0x2;     // the whole file, owned by an open file
constexpr u8 non_posix = 0x4; // the lock manager's mark for its other forms
constexpr u8 access = 0x8;    // stands for a read or write that meets a mandatory lock
constexpr u8 manager = 0x10;  // held by the lock manager for a remote client
} // namespace lock_flag

constexpr s32 LOCK_TO_END = 0x7fffffff;

// The part of a lock that can be copied.
struct lock_terms {
    const descriptor_table* owner = nullptr; // with `pid`; null for a flock lock
    pid_t pid = 0;
    open_file* file = nullptr;
    u8 flags = 0;
    u8 type = F_RDLCK;
    s32 start = 0;
    s32 end = LOCK_TO_END;                        // the last byte
    void (*notify)(file_lock& waiting) = nullptr; // its blocker has changed or gone
    u32 manager_data[2] = {};
};

struct file_lock : lock_terms {
    list_link inode_link = {};  // flock locks first; then by owner, each owner's in rising order
    list_link table_link = {};  // in `file_lock_table`
    list_link waiter_link = {}; // in its blocker's `waiters`, and then on no other list
    list<file_lock, &file_lock::waiter_link> waiters = {};
    wait_head wait = {};
};
