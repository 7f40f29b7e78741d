// Locks on files: POSIX byte ranges, whole-file flock locks, and the checks of mandatory locking.
#pragma once

#include "vfs/file.h"

class proc_read;

// Every lock that is held, the newest first.
extern list<file_lock, &file_lock::table_link> file_lock_table;

// The first lock that stands in the way of `request`, or null.
file_lock* posix_test_lock(open_file& file, const file_lock& request);

// Sets, changes or removes a range. -EAGAIN, -EDEADLK, -ENOLCK or -ERESTARTSYS.
int posix_lock_file(open_file& file, file_lock& request, bool may_wait);

// Waiting without sleeping: `waiting.notify` is called when it is worth trying again.
void posix_block_lock(file_lock& blocker, file_lock& waiting);
void posix_unblock_lock(file_lock& waiting);

// -EAGAIN if a task with another descriptor table has a POSIX lock on the inode, else 0.
int has_foreign_posix_lock(const inode& node);

enum class lock_access : u8 { read = 1, write = 2 };

// Waits until no other owner's lock forbids the access, unless `file` is non-blocking.
int check_mandatory_lock_area(lock_access access, inode& node, open_file* file, s64 offset,
                              size_t count);

// The same for any inode: 0 at once where mandatory locking does not apply.
inline int verify_lock_area(lock_access access, inode& node, open_file* file, s64 offset,
                            size_t count)
{
    if (!node.has_mandatory_locking())
        return 0;
    return check_mandatory_lock_area(access, node, file, offset, count);
}

// A line for every lock, and after it one for each request that waits for it.
int list_file_locks(proc_read& read);
